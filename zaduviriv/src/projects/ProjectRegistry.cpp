/*
 * Maps user and project name to a shared project and deals new projects out to a pool of loops in
 * turn. The mutex guards the map and the turn counter; projects are started, deactivated and
 * refreshed after it is released, through shared pointers copied under it. A project taken out of
 * the map therefore lives on while anyone still holds it.
 */
#include "projects/ProjectRegistry.h"

#include <chrono>

namespace zaduviriv {

CFtProjectRegistry* CFtProjectRegistry::instance() {
    static CFtProjectRegistry* s_registry = new CFtProjectRegistry();
    return s_registry;
}

CFtProjectRegistry::CFtProjectRegistry(int threads)
    : m_loops(utils::makeLoops("krProject", threads, utils::EOnThrow::EndProcess)) {
    for (const auto& loop : m_loops) {
        m_arrivals.push_back(std::make_unique<utils::Arrivals>());
        // The idle check keeps this raw pointer: growing the vector moves the unique_ptr, not the
        // object it owns.
        utils::Arrivals* arrivals = m_arrivals.back().get();
        // A step of a group is followed within this by the next (a flush's effects, a trader
        // client's update), which then finds the thread awake instead of waking it.
        loop->setIdleSpin(std::chrono::microseconds(300), [arrivals] { return arrivals->pending(); });
        loop->start();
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

std::vector<boost::asio::io_context*> CFtProjectRegistry::ioServices() const { return utils::servicesOf(m_loops); }

void CFtProjectRegistry::getOrCreateProject(const std::string& user, const std::string& project) {
    std::shared_ptr<CFtProject> found;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<CFtProject>& slot = m_projects[user][project];
        if (!slot) {
            slot = std::make_shared<CFtProject>(user, project, m_loops[m_nNextLoop]->io(),
                                                m_arrivals[m_nNextLoop].get());
            // With 16 loops, the first 16 new projects take loops 0 to 15 and the 17th gets loop 0
            // again.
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
        // Flag before refresh: signal handlers that find it cleared post no work, even while
        // connections still stand.
        project->setActive(false);
        project->refresh();
    }
}

std::shared_ptr<CFtProject> CFtProjectRegistry::findProject(const std::string& user, const std::string& project) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_projects.find(user);
    if (it == m_projects.end()) return nullptr;
    // find rather than [], so asking for an unknown name leaves no empty slot behind.
    const auto found = it->second.find(project);
    return found == it->second.end() ? nullptr : found->second;
}

}  // namespace zaduviriv
