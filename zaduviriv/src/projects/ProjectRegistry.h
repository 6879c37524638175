// The process-wide registry of every user's projects, with the worker threads they run on (public
// to the service). Declared here for its callers; the bodies come with the project code.
#pragma once

#include <memory>
#include <string>

#include "projects/Project.h"

namespace zaduviriv {

class CFtProjectRegistry {
public:
    // Created, with its worker threads, on the first call; never freed.
    static CFtProjectRegistry* instance();

    // Creates, enters and starts the user's project of that name unless it exists; an existing
    // project is left as it is, and nothing is ever removed.
    void getOrCreateProject(const std::string& user, const std::string& project);
    // The user's project of that name, or empty.
    std::shared_ptr<CFtProject> findProject(const std::string& user, const std::string& project);

private:
    CFtProjectRegistry() = default;
};

}  // namespace zaduviriv
