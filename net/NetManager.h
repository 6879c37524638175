// Public header of krframework.
// Owner of a set of connections and the base of servers and clients: connections report their
// events here, and the manager keeps them alive while they are in its set.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "net/NetConnection.h"

namespace net {

using NetConnectionPtr = std::shared_ptr<NetConnection>;

class NetManager {
public:
    NetManager() = default;
    // Closes every connection still in the set.
    virtual ~NetManager();
    NetManager(const NetManager&) = delete;
    NetManager& operator=(const NetManager&) = delete;

    virtual void onConnected(const NetConnectionPtr& conn);
    virtual void onError(const ErrorCode& ec, const NetConnectionPtr& conn);
    // Cuts the bytes into packets and calls onPacket for each, in order, empty bodies included.
    virtual void onRead(const char* data, size_t count, const NetConnectionPtr& conn);
    // Drops the packet.
    virtual void onPacket(const PacketHeader& header, const char* body, size_t bodyLength,
                          const NetConnectionPtr& conn);
    virtual void onWrite(size_t count, const NetConnectionPtr& conn);
    virtual NetConnectionPtr createConnection();
    virtual int start(bool async);
    virtual void stop();

    void addConnection(const NetConnectionPtr& conn);
    // Posts a close to the connection and takes it out of the set.
    void removeConnection(const NetConnectionPtr& conn);
    // Posts a close to every connection and empties the set.
    void closeAll();
    size_t connectionCount() const;

protected:
    mutable std::recursive_mutex m_connMutex;
    std::set<NetConnectionPtr> m_connections;
};

}  // namespace net
