#include "projects/ProjectRegistry.h"

#include <algorithm>

namespace zaduviriv {

CFtProjectRegistry* CFtProjectRegistry::instance() {
    static CFtProjectRegistry* s_registry = new CFtProjectRegistry();
    return s_registry;
}

CFtProjectRegistry::CFtProjectRegistry(int threads) {
    for (int i = 0; i < std::max(1, threads); ++i) {
        m_loops.push_back(std::make_unique<utils::LoopThread>("krProject" + std::to_string(i), utils::EOnThrow::EndProcess));
        m_loops.back()->start();
    }
}

CFtProjectRegistry::~CFtProjectRegistry() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_projects.clear();
    }
    // Run what is still posted, then let the threads end.
    for (const auto& loop : m_loops) loop->finish();
}

std::vector<boost::asio::io_context*> CFtProjectRegistry::ioServices() const {
    std::vector<boost::asio::io_context*> services;
    for (const auto& loop : m_loops) services.push_back(&loop->io());
    return services;
}

void CFtProjectRegistry::getOrCreateProject(const std::string& user, const std::string& project) {
    std::shared_ptr<CFtProject> found;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<CFtProject>& slot = m_projects[user][project];
        if (!slot) {
            slot = std::make_shared<CFtProject>(user, project, m_loops[m_nNextLoop]->io());
            m_nNextLoop = (m_nNextLoop + 1) % m_loops.size();
        }
        found = slot;
    }
    found->setActive(true);
    found->start();
}

void CFtProjectRegistry::removeUserProjects(const std::string& user) {
    std::vector<std::shared_ptr<CFtProject>> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_projects.find(user);
        if (it == m_projects.end()) return;
        for (const auto& entry : it->second) removed.push_back(entry.second);
        m_projects.erase(it);
    }
    for (const auto& project : removed) {
        project->setActive(false);
        project->refresh();
    }
}

std::shared_ptr<CFtProject> CFtProjectRegistry::findProject(const std::string& user, const std::string& project) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_projects.find(user);
    if (it == m_projects.end()) return nullptr;
    const auto found = it->second.find(project);
    return found == it->second.end() ? nullptr : found->second;
}

}  // namespace zaduviriv
