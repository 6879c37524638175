// Store engine against GNU dbm on one workload: 100,000 inserts of 200-byte values under 20-byte
// keys, 100,000 random fetches, 50,000 deletes and a reorganize without the sync flag, then
// 5,000 inserts with it. Both run in the same folder, alternating over several rounds; the
// median of each figure is compared. With the sync flag the project flushes every update to the
// disk before it returns; the reference flushes far fewer of them (about one store in ten, seen
// with strace), so that line compares unequal durability.
//
// usage: store_bench [rounds] (default 3); the files go to $TMPDIR (or /tmp).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Median.h"
#include "StoreSide.h"

namespace {

constexpr int STORES = 100000;
constexpr int FETCHES = 100000;
constexpr int DELETES = 50000;
constexpr int SYNC_STORES = 5000;
constexpr std::size_t KEY_SIZE = 20;
constexpr std::size_t VALUE_SIZE = 200;

struct Workload {
    std::vector<std::string> keys;      // STORES + SYNC_STORES distinct keys
    std::vector<std::string> values;
    std::vector<int> fetchOrder;
    std::vector<int> deleteOrder;
};

Workload makeWorkload() {
    std::mt19937_64 rng(8);
    Workload w;
    const int total = STORES + SYNC_STORES;
    for (int i = 0; i < total; ++i) {
        char key[KEY_SIZE + 1];
        std::snprintf(key, sizeof key, "k%03u%016llx", static_cast<unsigned>(i % 1000), static_cast<unsigned long long>(rng()));
        w.keys.emplace_back(key, KEY_SIZE);
        std::string value(VALUE_SIZE, '\0');
        for (char& c : value) c = static_cast<char>(rng());
        w.values.push_back(std::move(value));
    }
    for (int i = 0; i < FETCHES; ++i) w.fetchOrder.push_back(static_cast<int>(rng() % STORES));
    std::vector<int> all(STORES);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    w.deleteOrder.assign(all.begin(), all.begin() + DELETES);
    return w;
}

struct Figures {
    double store = 0;      // operations per second
    double fetch = 0;
    double remove = 0;
    double reorganize = 0;  // seconds
    double storeSync = 0;
};

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

[[noreturn]] void fail(const IStoreSide& side, const char* what) {
    std::fprintf(stderr, "%s: %s failed\n", side.name(), what);
    std::exit(1);
}

Figures runOnce(IStoreSide& side, const std::string& folder, const Workload& w) {
    Figures f;
    const std::string path = folder + "/" + side.name() + ".dat";
    std::filesystem::remove(path);
    if (!side.open(path, false)) fail(side, "open");

    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < STORES; ++i) {
        if (!side.insert(w.keys[i], w.values[i])) fail(side, "store");
    }
    f.store = STORES / seconds(t);

    t = std::chrono::steady_clock::now();
    for (int i : w.fetchOrder) {
        if (!side.fetch(w.keys[i])) fail(side, "fetch");
    }
    f.fetch = FETCHES / seconds(t);

    t = std::chrono::steady_clock::now();
    for (int i : w.deleteOrder) {
        if (!side.remove(w.keys[i])) fail(side, "delete");
    }
    f.remove = DELETES / seconds(t);

    t = std::chrono::steady_clock::now();
    if (!side.reorganize()) fail(side, "reorganize");
    f.reorganize = seconds(t);
    side.close();
    std::filesystem::remove(path);

    const std::string syncPath = folder + "/" + side.name() + "-sync.dat";
    std::filesystem::remove(syncPath);
    if (!side.open(syncPath, true)) fail(side, "open with sync");
    t = std::chrono::steady_clock::now();
    for (int i = STORES; i < STORES + SYNC_STORES; ++i) {
        if (!side.insert(w.keys[i], w.values[i])) fail(side, "store with sync");
    }
    f.storeSync = SYNC_STORES / seconds(t);
    side.close();
    std::filesystem::remove(syncPath);
    return f;
}

using benchsupport::median;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/store_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = pattern;
    const Workload w = makeWorkload();

    std::unique_ptr<IStoreSide> sides[2] = {makeProjectSide(), makeReferenceSide()};
    std::vector<Figures> runs[2];
    for (int r = 0; r < rounds; ++r) {
        // Alternate which side goes first so neither always finds a warmer page cache.
        for (int k = 0; k < 2; ++k) {
            const int s = (r + k) % 2;
            runs[s].push_back(runOnce(*sides[s], folder, w));
        }
    }
    std::filesystem::remove_all(folder);

    auto pick = [&](int s, double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : runs[s]) v.push_back(f.*field);
        return median(v);
    };
    struct Line {
        const char* label;
        double Figures::*field;
        const char* ratioName;
        bool isTime;
    };
    const Line lines[] = {
        {"store ops/s", &Figures::store, "throughput_store", false},
        {"fetch ops/s", &Figures::fetch, "throughput_fetch", false},
        {"delete ops/s", &Figures::remove, "throughput_delete", false},
        {"reorganize s", &Figures::reorganize, "time_reorganize", true},
        {"store sync ops/s", &Figures::storeSync, "throughput_store_sync", false},
    };
    std::printf("median of %d rounds           %14s %14s\n", rounds, "project", "gdbm");
    for (const Line& l : lines) {
        std::printf("%-30s %14.*f %14.*f\n", l.label, l.isTime ? 4 : 0, pick(0, l.field),
                    l.isTime ? 4 : 0, pick(1, l.field));
    }
    for (const Line& l : lines) {
        std::printf("ratio %s %.4f\n", l.ratioName, pick(0, l.field) / pick(1, l.field));
    }
    return 0;
}
