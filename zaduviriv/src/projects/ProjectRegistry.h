// Public header of projects.
// The process-wide owner of every user's projects and of the pool of worker threads they run on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "projects/Project.h"
#include "utils/LoopThread.h"

namespace zaduviriv {

class CFtProjectRegistry {
public:
    // Created, with its 16 worker threads, on the first call; never freed.
    static CFtProjectRegistry* instance();

    // A registry of a test's own joins its pool once the work posted so far has run; its projects
    // must not be connected to a trader client any more. The process's one is never destroyed.
    virtual ~CFtProjectRegistry();
    CFtProjectRegistry(const CFtProjectRegistry&) = delete;
    CFtProjectRegistry& operator=(const CFtProjectRegistry&) = delete;

    // Finds or creates the user's project of that name, then sets it active and starts it (every
    // call starts it again).
    void getOrCreateProject(const std::string& user, const std::string& project);
    // Takes the user's projects out, then clears their active flags and refreshes them.
    void removeUserProjects(const std::string& user);
    // The user's project of that name, or empty.
    std::shared_ptr<CFtProject> findProject(const std::string& user, const std::string& project);

    // Each worker thread's I/O service, in the threads' order.
    std::vector<boost::asio::io_context*> ioServices() const;

protected:
    // Tests make their own (with fewer threads).
    explicit CFtProjectRegistry(int threads = 16);

private:
    using ProjectMap = std::map<std::string, std::shared_ptr<CFtProject>>;

    std::mutex m_mutex;
    std::map<std::string, ProjectMap> m_projects;
    // The worker threads ("krProject0" on), each with a service of its own; a handler that throws
    // ends the process. A project runs on one of them, so its strand's items follow one another on
    // one thread; on one shared service each item went to whichever thread was free.
    utils::Loops m_loops;
    // Each loop's work posted and begun, for its idle spin.
    std::vector<std::unique_ptr<utils::Arrivals>> m_arrivals;
    size_t m_nNextLoop = 0;  // m_mutex: where the next new project runs
};

}  // namespace zaduviriv
