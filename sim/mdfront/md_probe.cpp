// md_probe <quoter host:port> <params file> [--count N]: gives the quoter its accounts
// ("reloadConfig" with the file's document less "instruments"), subscribes the file's
// instruments (kind 1010, period 0), follows "subscribeStatus" and prints every quote and status
// change as a JSON line, passwords masked. With --count it exits 0 after N quotes and 1 when no
// quote came within 10 s.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ProbeKit.h"
#include "mdquoter/utils/Configuration.h"

namespace {

std::mutex s_lock;
std::condition_variable s_changed;
long long s_quotes = 0;

int usage() {
    std::fprintf(stderr, "Usage: md_probe <quoter host:port> <params file> [--count N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return usage();
    long long count = -1;
    if (argc == 5) {
        if (std::string(argv[3]) != "--count") return usage();
        count = std::atoll(argv[4]);
        if (count <= 0) return usage();
    }
    probe::Address address;
    if (!address.parse(argv[1])) return usage();

    std::string text;
    bson::BSONObj file;
    try {
        if (!utils::readWholeFile(argv[2], text)) throw std::runtime_error("cannot read the file");
        file = bson::BSONObj::fromJson(text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[2], e.what());
        return 2;
    }
    bson::BSONObjBuilder reload;
    for (bson::BSONObjIterator it(file); it.more();) {
        const bson::BSONElement e = it.next();
        if (e.fieldNameView() != "instruments") reload.append(e);
    }

    probe::Client probeClient(address);
    const auto& client = probeClient.rpc;
    int rc = 0;
    try {
        bson::BSONObj result;
        client->call("connect", bson::BSONObj(), result);
        client->post("subscribeStatus", bson::BSONObj(), [](const bson::BSONObj& r, const bson::BSONObj& e, bool) {
            probe::printLine("status", e.isEmpty() ? r : e);
        });
        client->call("reloadConfig", reload.obj(), result);
        probe::printLine("reloadConfig", result);
        if (file["instruments"].isABSONObj()) {
            for (const bson::BSONElement& in : file["instruments"].Array()) {
                bson::BSONObjBuilder sub;
                sub.append("market", in.Obj()["market"].str());
                sub.append("stock", in.Obj()["stock"].str());
                sub.append("metaId", 1010);
                sub.append("period", 0LL);  // the hub reads it as a 64-bit number
                client->post("subscribeByCount", sub.obj(), [](const bson::BSONObj& r, const bson::BSONObj& e, bool) {
                    probe::printLine(e.isEmpty() ? "quote" : "error", e.isEmpty() ? r : e);
                    if (!e.isEmpty()) return;
                    std::lock_guard<std::mutex> lock(s_lock);
                    ++s_quotes;
                    s_changed.notify_all();
                });
            }
        }
        std::unique_lock<std::mutex> lock(s_lock);
        if (count < 0) {
            s_changed.wait(lock, [] { return false; });
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // No quote at all within 10 s fails; once they flow, wait for the count.
            if (!s_changed.wait_until(lock, deadline, [] { return s_quotes > 0; }))
                rc = 1;
            else
                s_changed.wait(lock, [count] { return s_quotes >= count; });
        }
    } catch (const bson::BSONObj& error) {
        std::fprintf(stderr, "%s\n", utils::bsonToJson(error).c_str());
        rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    return rc;
}
