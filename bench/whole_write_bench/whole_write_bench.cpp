// A day-sized record saved by its changes and written whole (as the project's task groups are
// once their journal passes its bound), against the same document written by a plain put: how
// long the saver takes, how long until the write is on disk, and the longest that small saves of
// the same store, made on another thread all along, wait meanwhile. The ratio compares that
// longest wait: a whole write of a journaled record should hold the store's other saves no longer
// than writing its bytes does. Usage: whole_write_bench [--quick] (100 MB instead of 400 MB).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Median.h"
#include "store/EncodedEntries.h"
#include "store/PersistService.h"
#include "store/RecordJournal.h"

using namespace zaduviriv;
using Clock = std::chrono::steady_clock;

namespace {

struct Item {
    int id = 0;
    std::string text;
    void toBson(bson::BSONObjBuilder& b) const { b.append("id", id).append("text", text); }
    bool operator==(const Item& o) const { return id == o.id && text == o.text; }
};

double msSince(Clock::time_point from, Clock::time_point to = Clock::now()) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Figures {
    double saveMs = 0, durableMs = 0, longestMs = 0;
    long saves = 0;
};

// One write made while another thread saves small documents into the same store all along.
Figures measure(CPersistService& service, const std::function<bool()>& write, std::atomic<int>& rc) {
    Figures f;
    std::atomic<bool> stop{false};
    std::thread small([&] {
        for (int k = 0; !stop; ++k) {
            bson::BSONObjBuilder b;
            b.append("v", k);
            const auto t = Clock::now();
            if (!service.put("small", STORE_TRADE_DATA, b.obj())) rc = 1;
            f.longestMs = std::max(f.longestMs, msSince(t));
            ++f.saves;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = Clock::now();
    if (!write()) rc = 1;
    const auto t1 = Clock::now();
    if (!service.awaitDurable(STORE_TRADE_DATA)) rc = 1;
    f.saveMs = msSince(t0, t1);
    f.durableMs = msSince(t1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    small.join();
    return f;
}

using benchsupport::median;

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int megabytes = quick ? 100 : 400;
    const int count = megabytes * 500;  // entries of about 2 KB
    char folder[] = "/tmp/whole_write_bench.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_DATA_HOME", folder, 1);
    std::atomic<int> rc{0};
    {
        CPersistService service(PersistTimings{}, [] {
            return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
        });
        service.init();
        std::vector<Item> items;
        for (int i = 0; i < count; ++i) items.push_back(Item{i, std::string(2000, static_cast<char>('a' + i % 26))});
        bson::BSONObjBuilder restBuilder;
        restBuilder.append("maxId", static_cast<long long>(count));
        const bson::BSONObj rest = restBuilder.obj();
        std::printf("record of %d MB written whole (ms)   save   on disk after   small saves   their longest wait\n",
                    megabytes);
        std::vector<double> project, reference;
        for (int round = 0; round < 3; ++round) {
            // A saver of its own: the store writes the record whole.
            CEncodedEntries<int, Item> cache;
            for (const Item& item : items) cache.add(item.id, item);
            const CRecordChanges changes = cache.endSave("items", rest);
            const bson::BSONObj whole = journal::assemble(changes.arrayName, changes.entries, changes.rest,
                                                          changes.entryBytes, changes.entryCount);
            const Figures byChanges =
                measure(service, [&] { return service.putChanges("items____day", STORE_TRADE_DATA, changes); }, rc);
            const Figures byPut =
                measure(service, [&] { return service.put("items____put", STORE_TRADE_DATA, whole); }, rc);
            for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"by its changes", byChanges},
                                          std::pair<const char*, const Figures&>{"by a put", byPut}})
                std::printf("round %d, %-16s %12.0f %15.0f %13ld %20.0f\n", round + 1, name, f.saveMs, f.durableMs,
                            f.saves, f.longestMs);
            project.push_back(byChanges.longestMs);
            reference.push_back(byPut.longestMs);
            items[static_cast<std::size_t>(round)].text = "changed";
        }
        std::printf("ratio latency_whole_write_longest_wait %.3f\n", median(project) / median(reference));
    }
    std::filesystem::remove_all(folder);
    if (rc != 0) std::fprintf(stderr, "a save failed\n");
    return rc;
}
