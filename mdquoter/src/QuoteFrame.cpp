#include "QuoteFrame.h"

#include <cstring>
#include <vector>

#include "FrameArena.h"
#include "net/Packet.h"
#include "utils/BsonUtils.h"

namespace mdquoter {

namespace {

// The response envelope around the message: {"status": int32 0, "params": message}.
constexpr char RESPONSE_PREFIX[] = "\x10status\0\0\0\0\0\x03params";  // the key's zero follows
constexpr size_t RESPONSE_PREFIX_SIZE = sizeof RESPONSE_PREFIX;          // the trailing zero included
// Document length, envelope prefix, message, closing zero.
constexpr size_t ENVELOPE_SIZE = 4 + RESPONSE_PREFIX_SIZE + 1;
// In a message of the fan-out's own layout: its length, "F" and its length, "M" and the string's
// length; then the market text and its zero.
constexpr size_t MARKET_TEXT_AT = 4 + 3 + 4 + 3 + 4;

void putInt32(char* at, uint32_t v) {
    at[0] = char(v & 0xff);
    at[1] = char(v >> 8 & 0xff);
    at[2] = char(v >> 16 & 0xff);
    at[3] = char(v >> 24 & 0xff);
}

uint32_t readInt32(const char* at) {
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Packet header and envelope prefix for a message of messageSize bytes; returns the bytes written.
size_t writeEnvelopeHead(char* at, size_t messageSize, int64_t seq) {
    const size_t body = messageSize + ENVELOPE_SIZE;
    net::PacketHeader h;
    h.length = uint32_t(body + net::PACKET_HEADER_SIZE);
    h.seq = seq;
    h.type = net::PACKET_RPC;
    net::encodePacketHeader(h, at);
    putInt32(at + net::PACKET_HEADER_SIZE, uint32_t(body));
    std::memcpy(at + net::PACKET_HEADER_SIZE + 4, RESPONSE_PREFIX, RESPONSE_PREFIX_SIZE);
    return net::PACKET_HEADER_SIZE + 4 + RESPONSE_PREFIX_SIZE;
}

// Reads a message laid out as the fan-out's own encoding: "F" {"M" string, "S" string, "I"
// int32, "P" int64} and then "C" a document, nothing else. False for any other layout.
bool readCanonical(const char* d, size_t n, std::string& market, std::string& stock, int32_t& kind,
                   int64_t& period, uint32_t& afterMarket) {
    auto text = [&](size_t at, std::string& out, size_t& next) {
        if (at + 4 > n) return false;
        const uint32_t len = readInt32(d + at);
        if (len < 1 || at + 4 + len > n || d[at + 4 + len - 1] != '\0') return false;
        out.assign(d + at + 4, len - 1);
        next = at + 4 + len;
        return true;
    };
    if (n < MARKET_TEXT_AT || std::memcmp(d + 4, "\x03" "F", 3) != 0 || std::memcmp(d + 11, "\x02" "M", 3) != 0)
        return false;
    const size_t fieldsEnd = 7 + size_t(readInt32(d + 7));
    size_t at = 0;
    if (!text(14, market, at)) return false;
    afterMarket = uint32_t(at);
    if (at + 3 > n || std::memcmp(d + at, "\x02" "S", 3) != 0 || !text(at + 3, stock, at)) return false;
    if (at + 7 > n || std::memcmp(d + at, "\x10" "I", 3) != 0) return false;
    kind = int32_t(readInt32(d + at + 3));
    at += 7;
    if (at + 11 > n || std::memcmp(d + at, "\x12" "P", 3) != 0) return false;
    period = int64_t(uint64_t(readInt32(d + at + 3)) | uint64_t(readInt32(d + at + 7)) << 32);
    at += 11;
    if (at + 1 != fieldsEnd || d[at] != '\0') return false;
    ++at;
    if (at + 7 > n || std::memcmp(d + at, "\x03" "C", 3) != 0) return false;
    const size_t contentEnd = at + 3 + size_t(readInt32(d + at + 3));
    return contentEnd + 1 == n && d[contentEnd] == '\0';
}

bool readField(const bson::BSONObj& obj, const char* key, bson::BSONType type, bson::BSONElement& out) {
    out = obj[key];
    return out.type() == type;
}

}  // namespace

bson::BSONObj QuoteFrame::messageFor(const std::string& market, const std::string& stock, int32_t kind,
                                     int64_t period, const bson::BSONObj& content) {
    bson::BSONObjBuilder f;
    f.append("M", market);
    f.append("S", stock);
    f.append("I", kind);
    f.append("P", static_cast<long long>(period));
    bson::BSONObjBuilder out;
    out.append("F", f.obj());
    out.append("C", content);
    return out.obj();
}

std::shared_ptr<const QuoteFrame> QuoteFrame::make(const bson::BSONObj& message) {
    // The frame and, below, the bytes live in the frame arena: a slow subscriber may hold many.
    auto frame = std::allocate_shared<QuoteFrame>(FrameAllocator<QuoteFrame>(), Key());
    const size_t size = size_t(message.objsize());
    frame->m_canonical = readCanonical(message.objdata(), size, frame->m_market, frame->m_stock, frame->m_kind,
                                       frame->m_period, frame->m_afterMarket);
    if (frame->m_canonical) {
        char* bytes = static_cast<char*>(FrameArena::allocate(size));
        std::memcpy(bytes, message.objdata(), size);
        frame->m_bytes = bytes;
        frame->m_size = size;
        frame->m_arenaBytes = true;
        return frame;
    }
    // Any other layout: read as the fan-out reads it; it is encoded anew for each market.
    bson::BSONObj head, content;
    bson::BSONElement m, s, i, p;
    if (!utils::getObjectField(message, "F", head) || !readField(head, "M", bson::String, m) ||
        !readField(head, "S", bson::String, s) || !readField(head, "I", bson::NumberInt, i) ||
        !readField(head, "P", bson::NumberLong, p) || !utils::getObjectField(message, "C", content))
        return nullptr;
    frame->m_message = message;
    frame->m_bytes = message.objdata();
    frame->m_size = size;
    frame->m_market = m.str();
    frame->m_stock = s.str();
    frame->m_kind = i.Int();
    frame->m_period = p.Long();
    return frame;
}

QuoteFrame::~QuoteFrame() {
    if (m_arenaBytes) FrameArena::release(const_cast<char*>(m_bytes), m_size);
}

std::shared_ptr<const QuoteFrame> QuoteFrame::forMarket(const std::string& market) const {
    const bson::BSONObj message = m_arenaBytes ? bson::BSONObj::fromBuffer(m_bytes, m_size) : m_message;
    return make(messageFor(market, m_stock, m_kind, m_period, message["C"].Obj()));
}

bool QuoteFrame::fill(const std::string& market, int64_t seq, OutChunk& out) const {
    if (!m_canonical) return false;
    const char* message = m_bytes;
    const size_t size = m_size;
    out.keep = shared_from_this();
    out.closeDocument = true;
    if (market == m_market) {
        out.headSize = uint8_t(writeEnvelopeHead(out.head.data(), size, seq));
        out.shared = message;
        out.sharedSize = uint32_t(size);
        return true;
    }
    // Patch: the market text and the three lengths that enclose it (message, "F", string).
    const size_t headSize = net::PACKET_HEADER_SIZE + 4 + RESPONSE_PREFIX_SIZE + MARKET_TEXT_AT + market.size() + 1;
    if (headSize > OutChunk::HEAD_CAPACITY || market.find('\0') != std::string::npos) {
        out.keep.reset();
        return false;
    }
    const int64_t delta = int64_t(market.size()) - int64_t(m_afterMarket - MARKET_TEXT_AT - 1);
    const size_t patchedSize = size_t(int64_t(size) + delta);
    char* at = out.head.data() + writeEnvelopeHead(out.head.data(), patchedSize, seq);
    putInt32(at, uint32_t(patchedSize));
    std::memcpy(at + 4, message + 4, 3);  // "F" element's type and name
    putInt32(at + 7, uint32_t(int64_t(readInt32(message + 7)) + delta));
    std::memcpy(at + 11, message + 11, 3);  // "M" element's type and name
    putInt32(at + 14, uint32_t(market.size() + 1));
    std::memcpy(at + MARKET_TEXT_AT, market.data(), market.size());
    at[MARKET_TEXT_AT + market.size()] = '\0';
    out.headSize = uint8_t(headSize);
    out.shared = message + m_afterMarket;
    out.sharedSize = uint32_t(size - m_afterMarket);
    return true;
}

void OutChunk::flatten(std::string& out) const {
    out.assign(head.data(), headSize);
    if (sharedSize > 0) out.append(shared, sharedSize);
    if (closeDocument) out.push_back('\0');
}

OutChunk OutChunk::copyOf(const char* data, size_t count) {
    OutChunk chunk;
    if (count <= HEAD_CAPACITY) {
        if (count > 0) std::memcpy(chunk.head.data(), data, count);
        chunk.headSize = uint8_t(count);
        return chunk;
    }
    using Bytes = std::vector<char, FrameAllocator<char>>;
    auto bytes = std::allocate_shared<Bytes>(FrameAllocator<Bytes>(), data, data + count);
    chunk.shared = bytes->data();
    chunk.sharedSize = uint32_t(count);
    chunk.keep = std::move(bytes);
    return chunk;
}

}  // namespace mdquoter
