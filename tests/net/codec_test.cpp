/*
 * Checks the wire format in both directions and the key order of the RPC messages carried in it.
 * Packets are built with buildPacket, or as a bare header that may announce a false length, and
 * their bytes are compared or fed to a PacketReader. The reader is used in a cycle: feed() adds
 * whatever bytes have arrived, then nextPacket() is called until it has no whole packet left. An
 * impossible length ends that cycle for good, and the reader hands out nothing more.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/Packet.h"
#include "net/RPCMessage.h"

namespace {

std::string packetBytes(const bson::BSONObj& body, int64_t seq, uint16_t type) {
    std::vector<char> out;
    net::buildPacket(body, seq, type, out);
    return std::string(out.begin(), out.end());
}

// A header with no body behind it. A length of 12 makes it a complete empty packet; other values
// let a test announce bytes that never come or a length that cannot be.
std::string headerOnly(uint32_t length) {
    net::PacketHeader h;
    h.length = length;
    h.type = net::PACKET_RPC;
    std::vector<char> out;
    net::encodePacketHeader(h, out);
    return std::string(out.begin(), out.end());
}

// A packet with its own copy of the body, so it stays usable after the reader is fed again.
struct Taken {
    net::PacketHeader header;
    std::string body;
};

// Takes out the packets that are complete so far and leaves an unfinished one in the reader. The
// body arrives as a pointer and a length and is copied before the next call.
std::vector<Taken> drain(net::PacketReader& r) {
    std::vector<Taken> all;
    net::PacketHeader h;
    const char* body = nullptr;
    size_t len = 0;
    while (r.nextPacket(h, body, len)) all.push_back({h, std::string(body, len)});
    return all;
}

}  // namespace

TEST(PacketCodec, HeartbeatAndReplyAreTheFixedSixteenBytes) {
    // Length 16 in bytes 0-3, sequence number 0, type 1 in bytes 8-9, the packed word, then four
    // zero bytes of body.
    const char expected[16] = {0, 0, 0, 0x10, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, net::heartbeatPacket().data(), 16));
    net::HeartbeatPacket reply = net::heartbeatReplyPacket();
    EXPECT_EQ(8, reply[9]);
    // With the type set back from 8 to 1 the reply must equal the heartbeat, which proves that
    // they differ in this byte only.
    reply[9] = 1;
    EXPECT_EQ(0, std::memcmp(expected, reply.data(), 16));
}

TEST(PacketCodec, HeaderCarriesThirtySixSequenceBitsBigEndian) {
    bson::BSONObjBuilder b;
    b.append("k", 1);
    const bson::BSONObj body = b.obj();
    // Bit 36 does not fit on the wire, so only the 5 is left in the expected header.
    const int64_t seq = (int64_t(1) << 36) + 5;
    const std::string bytes = packetBytes(body, seq, net::PACKET_RPC);
    ASSERT_EQ(size_t(12 + body.objsize()), bytes.size());
    // Length 0x18 is 24: 12 bytes of header and 12 of body, which are 4 for the length, 7 for the
    // int32 member "k" and 1 for the end.
    const std::string header("\x00\x00\x00\x18\x00\x00\x00\x05\x00\x03\x00\x00", 12);
    EXPECT_EQ(header, bytes.substr(0, 12));
    EXPECT_EQ(body.toBytes(), bytes.substr(12));

    // Bits 35-32 go to the packed word; bits above 35 are dropped.
    net::PacketHeader h;
    h.length = 12;
    // Of 0x7A only the low half A is sent, as 0x0a in byte 10; the 7 is lost. Decoding therefore
    // gives 0xA above the low 32 bits.
    h.seq = (int64_t(0x7A) << 32) | 0x01020304;
    h.type = 0xBEEF;
    std::vector<char> out;
    EXPECT_EQ(12u, net::encodePacketHeader(h, out));
    EXPECT_EQ(std::string("\x00\x00\x00\x0c\x01\x02\x03\x04\xbe\xef\x0a\x00", 12), std::string(out.begin(), out.end()));
    net::PacketHeader back;
    net::decodePacketHeader(out.data(), back);
    EXPECT_EQ((int64_t(0xA) << 32) | 0x01020304, back.seq);
    EXPECT_EQ(0xBEEF, back.type);
    EXPECT_EQ(12u, back.length);

    // A received header keeps its reserved bits; the sequence number never exceeds 2^36 - 1.
    const char all[12] = {0, 0, 0, 12, '\xff', '\xff', '\xff', '\xff', 0, 4, '\xff', '\xff'};
    net::decodePacketHeader(all, back);
    EXPECT_EQ(net::WIRE_SEQ_MASK, back.seq);
    // The last two bytes are all ones, so each field shows its full width: 4 bits here, then 2, 3
    // and 3, which with the 4 sequence bits make 16.
    EXPECT_EQ(0xF, back.reserved4);
    EXPECT_EQ(0x3, back.reserved2);
    EXPECT_EQ(0x7, back.reserved3a);
    EXPECT_EQ(0x7, back.reserved3b);
}

TEST(PacketReader, SplitAndBatchedPacketsComeOutWholeAndInOrder) {
    std::string stream;
    for (int i = 1; i <= 5; ++i) {
        bson::BSONObjBuilder b;
        b.append("i", i);
        // Bodies of growing size, 3000 to 15000 characters, so that packet borders fall at uneven
        // places in the stream.
        b.append("pad", std::string(static_cast<size_t>(i) * 3000, 'x'));
        stream += packetBytes(b.obj(), i, net::PACKET_RPC);
    }
    stream += headerOnly(12);  // an empty body is handed out too

    // One byte per read.
    net::PacketReader slow;
    std::vector<Taken> got;
    // Splits the stream at each possible place, inside headers as well as bodies.
    for (char c : stream) {
        slow.feed(&c, 1);
        for (Taken& t : drain(slow)) got.push_back(std::move(t));
    }
    // Everything in one read.
    net::PacketReader fast;
    fast.feed(stream.data(), stream.size());
    const std::vector<Taken> batch = drain(fast);

    // Both ways of reading must give the same six packets, so one set of checks runs over the two
    // lists.
    for (const std::vector<Taken>* list : {static_cast<const std::vector<Taken>*>(&got), &batch}) {
        ASSERT_EQ(6u, list->size());
        for (int i = 0; i < 5; ++i) {
            const Taken& t = (*list)[static_cast<size_t>(i)];
            EXPECT_EQ(i + 1, t.header.seq);
            const bson::BSONObj o = bson::BSONObj::fromBuffer(t.body.data(), t.body.size());
            EXPECT_EQ(i + 1, o["i"].Int());
            EXPECT_EQ(static_cast<size_t>(i + 1) * 3000, o["pad"].str().size());
        }
        EXPECT_TRUE((*list)[5].body.empty());
    }
    // The stream ended on a packet border, so nothing may be left over.
    EXPECT_EQ(0u, slow.buffered());
    EXPECT_FALSE(slow.outOfStep());
}

TEST(PacketReader, ImpossibleLengthsDiscardEverythingAndMarkTheStream) {
    bson::BSONObjBuilder b;
    b.append("k", 1);
    const std::string good = packetBytes(b.obj(), 9, net::PACKET_RPC);
    // 0 and 11 are shorter than the header itself; 536870913 is 2^29 + 1, and the last is the
    // largest value the field can hold.
    for (uint32_t length : {0u, 11u, 536870913u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        net::PacketReader r;
        // Two sound packets follow the bad header. They must be dropped with it, because once a
        // length is wrong the next packet border is unknown.
        const std::string bytes = headerOnly(length) + good + good;
        r.feed(bytes.data(), bytes.size());
        EXPECT_TRUE(drain(r).empty());
        EXPECT_TRUE(r.outOfStep());
        EXPECT_EQ(0u, r.buffered());
        // Nothing after it is trusted again.
        r.feed(good.data(), good.size());
        EXPECT_TRUE(drain(r).empty());
    }
}

TEST(PacketReader, LargestLengthWaitsWithoutReservingIt) {
    net::PacketReader r;
    // Only 112 bytes are really there: 12 of header and 100 of body.
    const std::string bytes = headerOnly(net::MAX_PACKET_LENGTH) + std::string(100, 'x');
    r.feed(bytes.data(), bytes.size());
    EXPECT_TRUE(drain(r).empty());
    EXPECT_FALSE(r.outOfStep());
    EXPECT_EQ(bytes.size(), r.buffered());
    EXPECT_EQ(net::PacketReader::INITIAL_SIZE, r.bufferSize());

    // The buffer follows the bytes that arrive, not the announced length.
    const std::string more(200000, 'y');
    r.feed(more.data(), more.size());
    // 200112 bytes have arrived by now, so the limit is about 800 thousand, which leaves room for
    // growth in steps but not for the announced size.
    EXPECT_LT(r.bufferSize(), 4 * (bytes.size() + more.size()));
}

TEST(PacketReader, LeftoverBytesMoveToTheFrontWhenAPacketIsIncomplete) {
    bson::BSONObjBuilder b;
    b.append("k", std::string(40000, 'z'));
    const std::string p = packetBytes(b.obj(), 1, net::PACKET_RPC);
    net::PacketReader r;
    // Two packets fill more than the initial buffer; the second arrives in three reads.
    const std::string first = p + p.substr(0, 100);
    r.feed(first.data(), first.size());
    EXPECT_EQ(1u, drain(r).size());
    EXPECT_EQ(100u, r.buffered());
    r.feed(p.data() + 100, 30000);
    // Both pieces go in without a drain between them, so the reader has to make room while the
    // packet is still incomplete.
    r.feed(p.data() + 30100, p.size() - 30100);
    const std::vector<Taken> rest = drain(r);
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(p.substr(12), rest[0].body);
}

// Params that are null read as an empty document, but params that are absent or of another type
// throw. The messages are compared as text because the order of keys counts: makeResponse puts
// status first and makeProcessorResponse puts params first.
TEST(RpcMessage, ParamsReadingAndKeyOrder) {
    const bson::BSONObj nullParams = bson::BSONObj::fromJson(R"({"status": 0, "params": null})");
    EXPECT_TRUE(net::readParams(nullParams["params"]).isEmpty());
    const bson::BSONObj withParams = bson::BSONObj::fromJson(R"({"params": {"a": 1}})");
    EXPECT_EQ(1, net::readParams(withParams["params"])["a"].Int());
    for (const char* bad : {R"({"status": 0})", R"({"params": 5})", R"({"params": "x"})"}) {
        const bson::BSONObj msg = bson::BSONObj::fromJson(bad);
        EXPECT_THROW(net::readParams(msg["params"]), bson::BSONException) << bad;
    }

    const bson::BSONObj p = bson::BSONObj::fromJson(R"({"x": 1})");
    EXPECT_EQ(R"({ "func" : "f", "params" : { "x" : 1 } })", net::makeRequest("f", p).jsonString());
    EXPECT_EQ(R"({ "status" : 1, "params" : { "x" : 1 } })", net::makeResponse(1, p).jsonString());
    EXPECT_EQ(R"({ "params" : { "x" : 1 }, "status" : 0 })", net::makeProcessorResponse(0, p).jsonString());
    EXPECT_EQ(R"({ "method" : "m", "params" : { "x" : 1 } })", net::makeNotification("m", p).jsonString());
}
