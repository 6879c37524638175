/*
 * Holds the process's one resolver as a weak pointer behind a mutex, so a look-up yields null once
 * its owner is gone.
 */
#include "net/ServerResolver.h"

#include <mutex>

namespace net {

namespace {

std::mutex g_resolverMutex;
std::weak_ptr<ServerResolver> g_resolver;

}  // namespace

void setServerResolver(std::weak_ptr<ServerResolver> resolver) {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

std::shared_ptr<ServerResolver> serverResolver() {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    return g_resolver.lock();
}

}  // namespace net
