// Public header of broker_interface.
// Responses a module builds while it works through a batch of requests, kept per connection and
// handed to each connection in one buffered send when the batch is done: one hand-over to the
// host's I/O thread per connection and batch, rather than one per response. The bytes are those
// net::RPCServer::sendResponse would send, in the order they were added. Header-only, like the
// module interface; used on the module's thread alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "net/NetConnection.h"
#include "net/Packet.h"
#include "net/RPCMessage.h"
#include "net/bson/bson.h"

namespace broker {

class ResponseBatch {
public:
    // Queues the response {"status": status, "params": params} on seq for the connection.
    void add(const bson::BSONObj& params, int64_t seq, const std::shared_ptr<net::NetConnection>& conn,
             int status = 0) {
        if (!conn) return;
        addResponse(net::makeResponse(status, params), seq, conn);
    }

    // Queues a response body built already (net::makeResponse's document): one body serves every
    // connection a push goes to.
    void addResponse(const bson::BSONObj& body, int64_t seq, const std::shared_ptr<net::NetConnection>& conn) {
        if (!conn) return;
        const size_t size = static_cast<size_t>(body.objsize());
        net::PacketHeader header;
        header.length = static_cast<uint32_t>(size + net::PACKET_HEADER_SIZE);
        header.seq = seq;
        header.type = net::PACKET_RPC;
        std::vector<char>& out = bytesOf(conn);
        const size_t at = out.size();
        out.resize(at + net::PACKET_HEADER_SIZE + size);
        net::encodePacketHeader(header, out.data() + at);
        std::memcpy(out.data() + at + net::PACKET_HEADER_SIZE, body.objdata(), size);
    }

    bool empty() const { return m_used == 0; }

    // Hands every connection its bytes, connections in the order of their first response.
    void send() {
        for (size_t i = 0; i < m_used; ++i) {
            Queue& q = m_queues[i];
            // A closed connection swallows them, as it would each response.
            q.conn->send(q.bytes.data(), static_cast<int>(q.bytes.size()), true);
            q.bytes.clear();
            if (q.bytes.capacity() > KEEP_BYTES) std::vector<char>().swap(q.bytes);
            q.conn.reset();
        }
        m_used = 0;
    }

private:
    // Room kept for the next batch; a rare huge batch's is let go.
    static constexpr size_t KEEP_BYTES = 1 << 20;

    struct Queue {
        std::shared_ptr<net::NetConnection> conn;
        std::vector<char> bytes;
    };

    std::vector<char>& bytesOf(const std::shared_ptr<net::NetConnection>& conn) {
        // A batch touches few connections: a scan beats a map.
        for (size_t i = 0; i < m_used; ++i)
            if (m_queues[i].conn == conn) return m_queues[i].bytes;
        if (m_used == m_queues.size()) m_queues.emplace_back();
        Queue& q = m_queues[m_used++];
        q.conn = conn;
        return q.bytes;
    }

    // The first m_used are in use; the rest keep their room for later batches.
    std::vector<Queue> m_queues;
    size_t m_used = 0;
};

}  // namespace broker
