#include "Pending.h"

#include <mutex>

#include "projects/ProjectRegistry.h"

namespace pending {

namespace {

std::mutex s_mutex;
std::vector<std::string> s_calls;

void note(std::string call) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_calls.push_back(std::move(call));
}

}  // namespace

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_calls;
}

void clearCalls() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_calls.clear();
}

}  // namespace pending

namespace zaduviriv {

// Project registry and projects.

CFtProjectRegistry* CFtProjectRegistry::instance() {
    static CFtProjectRegistry* s_registry = new CFtProjectRegistry();
    return s_registry;
}

void CFtProjectRegistry::getOrCreateProject(const std::string& user, const std::string& project) {
    pending::note("getOrCreateProject(" + user + ", " + project + ")");
}

std::shared_ptr<CFtProject> CFtProjectRegistry::findProject(const std::string& user, const std::string& project) {
    pending::note("findProject(" + user + ", " + project + ")");
    return nullptr;
}

void CFtProject::refresh() { pending::note("refresh()"); }

void CFtProject::syncUserOnlineFlags(const CAccountInfo& account) {
    pending::note("syncUserOnlineFlags(" + account.toKey() + ")");
}

}  // namespace zaduviriv
