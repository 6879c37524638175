// Packet codec against memcpy of the same bytes: decoding (feed + nextPacket) and encoding
// (buildPacket) of bodies of 64 B, 1 KiB and 64 KiB, each packet whole in one read or split over
// three reads. Rates are packets/s (items) and MB/s (bytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/Packet.h"

namespace {

// Packets handled in one benchmark iteration. setRates multiplies by the same constant, so the
// inner loops must run exactly this often or the rates are wrong.
constexpr int PACKETS_PER_ROUND = 64;
const int BODY_SIZES[] = {64, 1024, 65536};

// A document of exactly `size` bytes: {"s": <size - 13 characters>}.
bson::BSONObj bodyOfSize(int size) {
    // The 13 bytes around the text are 4 for the document length, 1 for the type, 2 for the key
    // and its zero, 4 for the string length, 1 for the string's zero and 1 to close the document.
    // A size of 64 thus holds 51 characters. The size must be at least 13, or the subtraction goes
    // negative and the cast turns it into a huge length.
    bson::BSONObjBuilder b;
    b.append("s", std::string(static_cast<size_t>(size - 13), 'x'));
    return b.obj();
}

std::vector<char> packetOfSize(int size) {
    std::vector<char> p;
    // The size asked for is that of the body, so callers take lengths from the packet itself.
    net::buildPacket(bodyOfSize(size), 1, net::PACKET_RPC, p);
    return p;
}

// Where the reads of one packet start: one read, or three of about a third each.
std::vector<size_t> cuts(size_t packetSize, bool split) {
    if (!split) return {0, packetSize};
    // The list holds one offset more than there are reads, and the last piece takes the remainder:
    // 100 bytes give 0, 33, 66, 100, so pieces of 33, 33 and 34.
    return {0, packetSize / 3, 2 * packetSize / 3, packetSize};
}

void setRates(benchmark::State& state, size_t packetSize) {
    state.SetItemsProcessed(state.iterations() * PACKETS_PER_ROUND);
    // Codec and memcpy runs of one size count the same bytes per packet, header included, so their
    // ratio is the same in packets and in bytes.
    state.SetBytesProcessed(state.iterations() * PACKETS_PER_ROUND * static_cast<int64_t>(packetSize));
}

void decodeCodec(benchmark::State& state, int size, bool split) {
    const std::vector<char> packet = packetOfSize(size);
    const std::vector<size_t> at = cuts(packet.size(), split);
    // One reader serves the whole run, so the cost of setting it up stays outside the timed loop.
    net::PacketReader reader;
    net::PacketHeader h;
    const char* body = nullptr;
    size_t len = 0;
    for (auto _ : state) {
        for (int i = 0; i < PACKETS_PER_ROUND; ++i) {
            for (size_t c = 0; c + 1 < at.size(); ++c) {
                // The reader is asked for packets after each piece, so a split packet also pays
                // for the two attempts made before its last piece has arrived. Touching the last
                // byte of the body needs len above 0, which holds as the smallest body has 64
                // bytes.
                reader.feed(packet.data() + at[c], at[c + 1] - at[c]);
                while (reader.nextPacket(h, body, len)) benchmark::DoNotOptimize(body[len - 1]);
            }
        }
    }
    setRates(state, packet.size());
}

void decodeMemcpy(benchmark::State& state, int size, bool split) {
    const std::vector<char> packet = packetOfSize(size);
    const std::vector<size_t> at = cuts(packet.size(), split);
    std::vector<char> buffer(packet.size());
    for (auto _ : state) {
        for (int i = 0; i < PACKETS_PER_ROUND; ++i) {
            // Copies in the same pieces as the codec is fed, each to its own offset, so the split
            // case is matched piece by piece.
            for (size_t c = 0; c + 1 < at.size(); ++c) std::memcpy(buffer.data() + at[c], packet.data() + at[c], at[c + 1] - at[c]);
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
        }
    }
    setRates(state, packet.size());
}

void encodeCodec(benchmark::State& state, int size) {
    const bson::BSONObj body = bodyOfSize(size);
    std::vector<char> out;
    int64_t seq = 0;
    for (auto _ : state) {
        for (int i = 0; i < PACKETS_PER_ROUND; ++i) {
            // The output vector is reused between calls, and the sequence number changes each
            // time, so no two calls have the same input.
            net::buildPacket(body, ++seq, net::PACKET_RPC, out);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    setRates(state, out.size());
}

void encodeMemcpy(benchmark::State& state, int size) {
    const std::vector<char> packet = packetOfSize(size);
    std::vector<char> out(packet.size());
    for (auto _ : state) {
        for (int i = 0; i < PACKETS_PER_ROUND; ++i) {
            // Copies a finished packet, header and body, as the least work that yields the same
            // number of bytes.
            std::memcpy(out.data(), packet.data(), packet.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    setRates(state, packet.size());
}

// Prints as usual and keeps every run's packet rate by name.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the ratio lines that follow must start their lines.
    RateReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Skips aggregates such as the mean of repeated runs. With repetitions the runs share
            // a name, and the last one's rate is kept.
            if (run.run_type != Run::RT_Iteration) continue;
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    for (int size : BODY_SIZES) {
        const std::string s = std::to_string(size);
        for (bool split : {false, true}) {
            const std::string how = split ? "split" : "whole";
            benchmark::RegisterBenchmark(("decode/codec/" + how + "/" + s).c_str(), decodeCodec, size, split);
            benchmark::RegisterBenchmark(("decode/memcpy/" + how + "/" + s).c_str(), decodeMemcpy, size, split);
        }
        benchmark::RegisterBenchmark(("encode/codec/" + s).c_str(), encodeCodec, size);
        benchmark::RegisterBenchmark(("encode/memcpy/" + s).c_str(), encodeMemcpy, size);
    }
    // Takes the library's own flags, such as a filter, out of the arguments, so it has to come
    // before the run.
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto ratio = [&](const char* name, const std::string& project, const std::string& reference) {
        // A name that was filtered out is inserted here with rate 0, and the check below then
        // drops its ratio line instead of dividing by zero. These are rates, so higher is better:
        // 2 million packets/s against 8 million gives 0.2500.
        const double p = reporter.rates[project];
        const double r = reporter.rates[reference];
        if (p > 0 && r > 0) std::printf("ratio %s %.4f\n", name, p / r);
    };
    // The names must match the registered ones letter for letter, or the line silently disappears.
    ratio("throughput_decode_1k", "decode/codec/whole/1024", "decode/memcpy/whole/1024");
    ratio("throughput_decode_split_1k", "decode/codec/split/1024", "decode/memcpy/split/1024");
    ratio("throughput_encode_1k", "encode/codec/1024", "encode/memcpy/1024");
    return 0;
}
