/*
 * Keeps the set of connections under one mutex and closes them all on destruction; its event
 * handlers do nothing, except that onRead splits received bytes into packets for onPacket.
 */
#include "net/NetManager.h"

namespace net {

NetManager::~NetManager() { closeAll(); }

void NetManager::onConnected(const NetConnectionPtr&) {}

void NetManager::onError(const ErrorCode&, const NetConnectionPtr&) {}

void NetManager::onRead(const char* data, size_t count, const NetConnectionPtr& conn) {
    conn->readPackets(data, count, [this, &conn](const PacketHeader& h, const char* body, size_t length) {
        onPacket(h, body, length, conn);
    });
}

void NetManager::onPacket(const PacketHeader&, const char*, size_t, const NetConnectionPtr&) {}

void NetManager::onWrite(size_t, const NetConnectionPtr&) {}

NetConnectionPtr NetManager::createConnection() { return nullptr; }

int NetManager::start(bool) { return 0; }

void NetManager::stop() {}

void NetManager::addConnection(const NetConnectionPtr& conn) {
    std::lock_guard<std::recursive_mutex> lock(m_connMutex);
    m_connections.insert(conn);
}

void NetManager::removeConnection(const NetConnectionPtr& conn) {
    std::lock_guard<std::recursive_mutex> lock(m_connMutex);
    // The close is only queued on the connection's strand, so none of its work runs under this
    // mutex, and the queued handler keeps the connection alive after the erase.
    conn->postClose();
    m_connections.erase(conn);
}

void NetManager::closeAll() {
    std::lock_guard<std::recursive_mutex> lock(m_connMutex);
    // Clearing the set right away is fine for the same reason: each posted close holds its own
    // reference.
    for (const NetConnectionPtr& conn : m_connections) conn->postClose();
    m_connections.clear();
}

size_t NetManager::connectionCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_connMutex);
    return m_connections.size();
}

}  // namespace net
