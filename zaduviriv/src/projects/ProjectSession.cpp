/*
 * Holds one process-wide session finder behind a mutex and sends every lookup through it.
 */
#include "projects/ProjectSession.h"

#include <mutex>

namespace zaduviriv {

namespace {

std::mutex s_finderMutex;
ProjectSessionFinder s_finder;

}  // namespace

void setProjectSessionFinder(ProjectSessionFinder finder) {
    std::lock_guard<std::mutex> lock(s_finderMutex);
    s_finder = std::move(finder);
}

IProjectSession* findProjectSession(const std::string& user) {
    ProjectSessionFinder finder;
    {
        std::lock_guard<std::mutex> lock(s_finderMutex);
        // Copied so that it runs unlocked: a finder may then take its own locks or install
        // another.
        finder = s_finder;
    }
    return finder ? finder(user) : nullptr;
}

}  // namespace zaduviriv
