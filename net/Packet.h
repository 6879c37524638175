// Public header of krframework.
// The wire format of the RPC framework: a 12-byte big-endian header followed by one body, packets
// back to back on a TCP stream, and the reader that cuts a received byte stream into packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/bson/bson.h"

namespace net {

// Packet types on the wire.
enum EPacketType : uint16_t {
    PACKET_HEARTBEAT = 1,
    PACKET_RPC = 3,  // request or response
    PACKET_NOTIFICATION = 4,
    PACKET_HEARTBEAT_REPLY = 8,
};

constexpr size_t PACKET_HEADER_SIZE = 12;
// Largest total length (header included) a receiver accepts: 512 MiB.
constexpr uint32_t MAX_PACKET_LENGTH = 536870912;
// Sequence numbers travel as 36 bits.
constexpr int64_t WIRE_SEQ_MASK = (int64_t(1) << 36) - 1;

// One decoded header. The reserved fields are 0 when sent and kept as they came when received;
// nothing reads them.
struct PacketHeader {
    uint32_t length = 0;  // total length, header included
    int64_t seq = 0;
    uint16_t type = 0;
    uint8_t reserved4 = 0;   // bits 15-12 of the packed word
    uint8_t reserved2 = 0;   // bits 7-6
    uint8_t reserved3a = 0;  // bits 5-3
    uint8_t reserved3b = 0;  // bits 2-0
};

// Writes the 12 header bytes at out.
void encodePacketHeader(const PacketHeader& header, char* out);
// Writes the 12 header bytes at the start of out (grown to 12 bytes when shorter); returns 12.
size_t encodePacketHeader(const PacketHeader& header, std::vector<char>& out);
// Reads 12 bytes into header.
void decodePacketHeader(const char* bytes, PacketHeader& header);

// out becomes the header (length = body size + 12, seq, type) followed by the body's bytes.
void buildPacket(const bson::BSONObj& body, int64_t seq, uint16_t type, std::vector<char>& out);

// The 16-byte heart-beat (type 1) or heart-beat reply (type 8): header, then 4 zero bytes.
using HeartbeatPacket = std::array<char, 16>;
HeartbeatPacket makeHeartbeat(uint16_t type);
const HeartbeatPacket& heartbeatPacket();
const HeartbeatPacket& heartbeatReplyPacket();

// Receive side of one connection: one growing buffer, packets handed out in place.
class PacketReader {
public:
    static constexpr size_t INITIAL_SIZE = 0x10000;

    PacketReader();

    // Appends received bytes.
    void feed(const char* data, size_t n) { append(data, n); }
    void append(const char* data, size_t n) {
        if (n == 0) return;
        if (m_buffer.size() - m_write < n) grow(n);
        std::memcpy(m_buffer.data() + m_write, data, n);
        m_write += n;
    }

    // Hands out the next complete packet: header, body pointer and body length (the body may be
    // empty). The body stays valid until the next feed. False when no complete packet is buffered
    // or when the stream is out of step (see outOfStep).
    bool nextPacket(PacketHeader& header, const char*& body, size_t& bodyLength);

    // Moves the unread bytes to the front of the buffer.
    void compact();

    // True once a header announced a length below 12 or above 512 MiB. Every buffered byte was
    // discarded then; the stream cannot be trusted any more and the owner closes the connection.
    bool outOfStep() const { return m_outOfStep; }

    size_t bufferSize() const { return m_buffer.size(); }
    size_t buffered() const { return m_write - m_read; }

private:
    void grow(size_t n);
    void moveUnreadToFront() {
        const size_t n = m_write - m_read;
        if (n != 0 && m_read != 0) std::memmove(m_buffer.data(), m_buffer.data() + m_read, n);
        m_write = n;
        m_read = 0;
    }

    std::vector<char> m_buffer;
    size_t m_write = 0;  // bytes received so far
    size_t m_read = 0;   // start of the first packet not handed out yet
    bool m_outOfStep = false;
};

}  // namespace net
