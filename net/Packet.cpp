/*
 * Converts packet headers to and from their big-endian wire form, builds whole packets and cuts a
 * received byte stream back into packets. The reader keeps its bytes in one buffer: append writes
 * at m_write, nextPacket hands out bodies in place and advances m_read, and incomplete data waits
 * at the front for more input. An impossible length stops the reader for good.
 */
#include "net/Packet.h"

#include <cstring>

namespace net {

namespace {

inline void putU32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

inline void putU16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

inline uint32_t getU32(const char* p) {
    // Read as unsigned: a plain char may be signed, and a byte such as 0xFF would then spread its
    // sign over the higher bits.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

inline uint16_t getU16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

inline void encodeHeader(const PacketHeader& h, char* out) {
    putU32(out, h.length);
    putU32(out + 4, static_cast<uint32_t>(h.seq));
    putU16(out + 8, h.type);
    // The low 32 bits of seq have a word of their own and bits 32-35 go into bits 11-8 of the
    // packed word. For seq 0x123456789 the bytes at offset 4 hold 0x23456789 and the packed word
    // is 0x0100. Higher bits are dropped.
    const auto seqHigh = static_cast<uint16_t>((static_cast<uint64_t>(h.seq) >> 32) & 0xF);
    const auto packed = static_cast<uint16_t>(((h.reserved4 & 0xF) << 12) | (seqHigh << 8) |
                                              ((h.reserved2 & 0x3) << 6) | ((h.reserved3a & 0x7) << 3) |
                                              (h.reserved3b & 0x7));
    putU16(out + 10, packed);
}

inline void decodeHeader(const char* bytes, PacketHeader& h) {
    h.length = getU32(bytes);
    const uint16_t packed = getU16(bytes + 10);
    h.seq = static_cast<int64_t>((uint64_t((packed >> 8) & 0xF) << 32) | getU32(bytes + 4));
    h.type = getU16(bytes + 8);
    h.reserved4 = static_cast<uint8_t>(packed >> 12);
    h.reserved2 = static_cast<uint8_t>((packed >> 6) & 0x3);
    h.reserved3a = static_cast<uint8_t>((packed >> 3) & 0x7);
    h.reserved3b = static_cast<uint8_t>(packed & 0x7);
}

}  // namespace

void encodePacketHeader(const PacketHeader& h, char* out) { encodeHeader(h, out); }

size_t encodePacketHeader(const PacketHeader& header, std::vector<char>& out) {
    if (out.size() < PACKET_HEADER_SIZE) out.resize(PACKET_HEADER_SIZE);
    encodePacketHeader(header, out.data());
    return PACKET_HEADER_SIZE;
}

void decodePacketHeader(const char* bytes, PacketHeader& h) { decodeHeader(bytes, h); }

void buildPacket(const bson::BSONObj& body, int64_t seq, uint16_t type, std::vector<char>& out) {
    const size_t size = static_cast<size_t>(body.objsize());
    PacketHeader h;
    h.length = static_cast<uint32_t>(size + PACKET_HEADER_SIZE);
    h.seq = seq;
    h.type = type;
    out.resize(size + PACKET_HEADER_SIZE);
    encodeHeader(h, out.data());
    std::memcpy(out.data() + PACKET_HEADER_SIZE, body.objdata(), size);
}

HeartbeatPacket makeHeartbeat(uint16_t type) {
    HeartbeatPacket p{};
    PacketHeader h;
    // 12 header bytes plus the 4 body bytes that p{} has already zeroed.
    h.length = 16;
    h.type = type;
    encodeHeader(h, p.data());
    return p;
}

const HeartbeatPacket& heartbeatPacket() {
    static const HeartbeatPacket p = makeHeartbeat(PACKET_HEARTBEAT);
    return p;
}

const HeartbeatPacket& heartbeatReplyPacket() {
    static const HeartbeatPacket p = makeHeartbeat(PACKET_HEARTBEAT_REPLY);
    return p;
}

PacketReader::PacketReader() : m_buffer(INITIAL_SIZE) {}

void PacketReader::grow(size_t n) {
    // Grow by what arrived, at least doubling, so a large packet that comes in many reads is not
    // copied again at every read. Growth follows received bytes only, never the length a header
    // announces.
    size_t target = m_buffer.size() + n;
    // With a buffer of 65536, 1000 more bytes give 131072, while 100000 more give 165536.
    if (target < 2 * m_buffer.size()) target = 2 * m_buffer.size();
    std::vector<char> grown(target);
    // Bytes already handed out are copied too, so m_read still points at the same packet in the
    // new buffer.
    std::memcpy(grown.data(), m_buffer.data(), m_write);
    m_buffer.swap(grown);
}

bool PacketReader::nextPacket(PacketHeader& header, const char*& body, size_t& bodyLength) {
    if (m_outOfStep) return false;
    const size_t avail = m_write - m_read;
    if (avail < PACKET_HEADER_SIZE) {
        if (m_read != 0) moveUnreadToFront();
        return false;
    }
    const char* p = m_buffer.data() + m_read;
    const uint32_t length = getU32(p);
    // One unsigned comparison rejects both ends of the range: a length of 5 wraps round to
    // 4294967289, far above the limit, while 12 gives 0 and passes as an empty body.
    if (static_cast<uint32_t>(length - PACKET_HEADER_SIZE) > MAX_PACKET_LENGTH - PACKET_HEADER_SIZE) {
        m_read = 0;
        m_write = 0;
        m_outOfStep = true;
        return false;
    }
    if (avail < length) {
        // Consumed bytes are dropped here, so the rest of the packet may fit without growing the
        // buffer.
        if (m_read != 0) moveUnreadToFront();
        return false;
    }
    decodeHeader(p, header);
    body = p + PACKET_HEADER_SIZE;
    bodyLength = length - PACKET_HEADER_SIZE;
    m_read += length;
    return true;
}

void PacketReader::compact() { moveUnreadToFront(); }

}  // namespace net
