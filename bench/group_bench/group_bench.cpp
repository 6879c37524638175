// Task-group creation against the store writes it cannot avoid:
// - project: CFtProject::createTaskGroup for one order parameter (split mode 2, equal weights)
//   over 1 and over 10 sub-accounts of one logged-in client on the fake broker host, timed to its
//   callback and to the end of the work it left on the project's strand and the client's thread;
// - reference: the store writes each round of creations made (counted during the run by a counter
//   around the store engine's write: task ids, sub-account task records, the project record), made
//   right after it directly with CPersistService::put on documents of the same sizes.
// Every write of the store reaches the disk before it returns, so both sides move with the load of
// the disk. Prints the writes per group and the ratio lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "BestTime.h"
#include "BookingKit.h"
#include "FakeBrokerHost.h"
#include "FakeQuoter.h"
#include "LiveClient.h"
#include "OrderKit.h"
#include "ProjectTestAccess.h"
#include "TempDir.h"
#include "TraderClient/QuoterClientManager.h"
#include "TraderTestAccess.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "projects/Project.h"
#include "projects/ProjectRegistry.h"
#include "projects/ProjectSession.h"
#include "store/Gdbm.h"
#include "store/PersistService.h"
#include "tasks/TaskId.h"
#include "webconfig/ServiceWebConfig.h"

using namespace zaduviriv;
using namespace std::chrono_literals;
using Access = TraderTestAccess;
using benchclient::onClient;

// ---- The counter around the store engine's write (the link wraps it): the key and size of
// every write while a creation is recorded, by the creation's running number.

namespace {

struct Write {
    std::string key;
    int size;
};

std::mutex s_writeMutex;
bool s_recording = false;
std::vector<Write> s_writes;

void startRecording() {
    std::lock_guard<std::mutex> lock(s_writeMutex);
    s_recording = true;
}

std::vector<Write> takeWrites() {
    std::lock_guard<std::mutex> lock(s_writeMutex);
    s_recording = false;
    return std::exchange(s_writes, {});
}

}  // namespace

extern "C" int __real__ZN9zaduviriv5store10gdbm_storeEPNS0_14gdbm_file_infoENS0_5datumES3_i(store::GDBM_FILE,
                                                                                           store::datum,
                                                                                           store::datum, int);
extern "C" int __wrap__ZN9zaduviriv5store10gdbm_storeEPNS0_14gdbm_file_infoENS0_5datumES3_i(store::GDBM_FILE file,
                                                                                           store::datum key,
                                                                                           store::datum value,
                                                                                           int flag) {
    {
        std::lock_guard<std::mutex> lock(s_writeMutex);
        if (s_recording && key.dptr) s_writes.push_back({std::string(key.dptr, key.dsize), value.dsize});
    }
    return __real__ZN9zaduviriv5store10gdbm_storeEPNS0_14gdbm_file_infoENS0_5datumES3_i(file, key, value, flag);
}


namespace {

constexpr int kPlatform = 6;
constexpr const char* kUser = "u1";
constexpr const char* kMain = "bench1";
constexpr const char* kInstrument = "rb2405";
constexpr const char* kDay = "20260105";

// Pushes go nowhere; the user is on line.
class QuietSession : public IProjectSession {
public:
    void sendServerMsg(const std::string&, const std::string&) override {}
    void onUpdateTaskGroup(const CFtTaskGroupDetail&) override {}
    void onSendMsg(const CAccountInfo&, const std::string&) override {}
    bool isIdle() const override { return false; }
    bool hasAddresses() const override { return true; }
};

CAccountInfo account(const std::string& sub) {
    CAccountInfo a;
    a.m_nPlatformID = kPlatform;
    a.m_nBrokerID = 9999;
    a.m_nAccountType = 0;
    a.m_strAccountID = kMain;
    a.m_strAccountName = sub.empty() ? "main" : "alias " + sub;
    a.m_strSubAccount = sub;
    return a;
}

// A logged-in client of the user on its own host with the main book and the books of "a0" and
// "s1" to "s10", every instrument allowed and funds without limit; projects "one" over a0 and
// "ten" over s1 to s10.
struct Bench {
    brokertest::FakeBrokerHost host{[] {
        brokertest::FakeBrokerHost::Options o;
        o.record = false;
        o.threads = 1;
        return o;
    }()};
    std::shared_ptr<CTraderClient> client;
    QuietSession session;
    std::vector<std::string> subs{"a0"};
    // The books' task-record keys.
    std::vector<std::string> taskKeys;

    Bench() {
        for (int i = 1; i <= 10; ++i) subs.push_back("s" + std::to_string(i));
        client = benchclient::loggedInClient(account(""), host.address(), kUser, kDay);
        onClient(client, [&] {
            auto instrument = bookingkit::tenPercentInstrument(kInstrument);
            for (auto& margin : instrument->m_vMargins) margin->InstrumentID = kInstrument;
            Access::instruments(*Access::instrumentGroup(client))[kInstrument] = instrument;
            std::vector<std::string> books{""};
            books.insert(books.end(), subs.begin(), subs.end());
            for (const std::string& sub : books) {
                CFtAccountConfig config;
                config.m_strSubAccountID = sub;
                config.m_strAlias = sub.empty() ? "" : "alias " + sub;
                config.m_compliance.m_bAllowAllInstruments = true;
                auto book = Access::books(client).count(sub) ? Access::books(client).at(sub) : Access::makeBook(client, config);
                book->load();
                book->updateConfig(config);
                book->getAccountDetail()->m_dPreBalance = 1e12;
                book->updateAccountDetail();
                if (!sub.empty()) taskKeys.push_back(book->getTaskKey());
            }
        });

        setProjectSessionFinder([this](const std::string& user) -> IProjectSession* {
            return user == kUser ? &session : nullptr;
        });
        setProjectClientFinder([this](const std::string& user, const CAccountInfo& a) {
            return user == kUser && a.m_strAccountID == kMain ? client : nullptr;
        });
        std::vector<CAccountInfo> accounts;
        std::vector<CFtAccountConfig> configs;
        CFtAccountGroupConfig one, ten;
        one.m_strName = "one";
        ten.m_strName = "ten";
        for (const std::string& sub : subs) {
            accounts.push_back(account(sub));
            CFtAccountConfig config;
            config.m_strSubAccountID = sub;
            configs.push_back(config);
            (sub == "a0" ? one : ten).m_accounts.push_back(account(sub));
        }
        CServiceWebConfig::instance()->update(kUser, accounts, configs, {one, ten}, {}, nullptr);
        for (const char* name : {"one", "ten"}) ProjectTestAccess::drain(*project(name));
    }

    ~Bench() {
        CFtProjectRegistry::instance()->removeUserProjects(kUser);
        setProjectClientFinder(nullptr);
        setProjectSessionFinder(nullptr);
        client->shutdown();
    }

    static std::shared_ptr<CFtProject> project(const std::string& name) {
        return CFtProjectRegistry::instance()->findProject(kUser, name);
    }

    // One instruction to its callback and the end of what it left on the strand and the client's
    // thread (which may post back to the strand).
    int create(CFtProject& project, const std::vector<CFtTaskGroupParam>& params) {
        std::promise<int> result;
        project.createTaskGroup(params, 0, kUser, kUser, [&result](int id) { result.set_value(id); });
        const int id = result.get_future().get();
        ProjectTestAccess::drain(project);
        onClient(client, [] {});
        ProjectTestAccess::drain(project);
        return id;
    }

    // "task ids", "sub-account task records", "the project record" or "other".
    std::string kindOf(const std::string& key) const {
        if (key == kMaxTaskIdKey) return "task ids";
        if (key.rfind("taskGroup_", 0) == 0) return "project record";
        for (const std::string& k : taskKeys)
            if (key == k) return "sub-account task records";
        return "other";
    }
};

struct Figures {
    double projectNs = 0;
    double referenceNs = 0;
    double writesPerGroup = 0;
    std::map<std::string, double> byKind;
};

// A document of exactly that many bytes: {"d": <string>} (13 bytes around the text).
bson::BSONObj documentOf(int size) {
    bson::BSONObjBuilder b;
    b.append("d", std::string(static_cast<std::size_t>(std::max(size - 13, 0)), 'x'));
    return b.obj();
}

double nsPerOp(std::chrono::steady_clock::time_point start, int ops) {
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / ops;
}

Figures measure(Bench& bench, const std::string& name, int accounts, double total, int perRound) {
    CFtTaskGroupParam param;
    for (int i = 0; i < accounts; ++i) param.account.push_back(account(accounts == 1 ? "a0" : "s" + std::to_string(i + 1)));
    param.positionType = 2;
    param.weights.assign(static_cast<std::size_t>(accounts), 1);
    param.param = orderkit::openLong(kInstrument, total);
    const std::vector<CFtTaskGroupParam> params{param};
    const auto project = Bench::project(name);

    // One creation ahead: it must make a group of one task per account.
    const int first = bench.create(*project, params);
    const auto groups = project->getTaskGroups();
    if (first <= 0 || groups.empty() || groups.back()->m_vTasks.size() != static_cast<std::size_t>(accounts)) {
        std::fprintf(stderr, "creation over %d accounts failed (%d)\n", accounts, first);
        std::exit(1);
    }

    // Rounds of both sides in turn, so that both meet the same load of the disk; the best of each.
    Figures f;
    f.projectNs = f.referenceNs = 1e300;
    std::map<int, bson::BSONObj> documents;
    long count = 0;
    for (int round = 0; round < benchtime::kRounds; ++round) {
        startRecording();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i)
            if (bench.create(*project, params) <= 0) std::exit(1);
        f.projectNs = std::min(f.projectNs, nsPerOp(start, perRound));

        // The same writes, each under a key of the same length beside the project's own.
        std::vector<std::pair<std::string, const bson::BSONObj*>> replay;
        for (const Write& w : takeWrites()) {
            auto it = documents.find(w.size);
            if (it == documents.end()) it = documents.emplace(w.size, documentOf(w.size)).first;
            replay.emplace_back("~" + w.key.substr(1), &it->second);
            f.byKind[bench.kindOf(w.key)] += 1;
            ++count;
        }
        start = std::chrono::steady_clock::now();
        for (const auto& [key, doc] : replay) CPersistService::instance()->put(key, STORE_TRADE_DATA, *doc);
        f.referenceNs = std::min(f.referenceNs, nsPerOp(start, perRound));
    }
    const double groupsMade = benchtime::kRounds * perRound;
    f.writesPerGroup = count / groupsMade;
    for (auto& entry : f.byKind) entry.second /= groupsMade;
    return f;
}

void print(const char* label, const Figures& f) {
    std::printf("%s: creation %.1f us, its writes made directly %.1f us; %.2f writes per group (", label,
                f.projectNs / 1000, f.referenceNs / 1000, f.writesPerGroup);
    bool firstKind = true;
    for (const auto& [kind, n] : f.byKind) {
        std::printf("%s%s %.2f", firstKind ? "" : ", ", kind.c_str(), n);
        firstKind = false;
    }
    std::printf(")\n");
}

}  // namespace

int main() {
    krtest::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    CPersistService::instance()->init();
    InstrumentDetail detail;
    detail.InstrumentID = kInstrument;
    detail.ProductID = "rb";
    detail.ExchangeID = "SHFE";
    detail.ExpireDate = "20991231";
    detail.VolumeMultiple = 10;
    detail.MinLimitOrderVolume = 1;
    detail.MaxLimitOrderVolume = 500;
    CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(kPlatform)->setInstrumentList({detail});
    fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({kPlatform}).at(kPlatform);
    quoter.waitFor("subscribeStatus", 1);
    quoter.pushStatus(false);
    const auto quote = CFtQuoteRequest::create(kPlatform, "SHFE", kInstrument, [](const CFtPriceData&) {});
    while (!quoter.subscription(kInstrument)) std::this_thread::sleep_for(1ms);
    quoter.streamQuote(quoter.subscription(kInstrument)->seq, kInstrument,
                       bson::BSONObj::fromJson(R"({"LastPrice": 3500.0, "AskPrice1": 3501.0, "BidPrice1": 3499.0,
                           "UpperLimitPrice": 3600.0, "LowerLimitPrice": 3400.0})"));
    while (!CQuoterClientManager::instance()->getLatestPrice(kPlatform, "SHFE", kInstrument))
        std::this_thread::sleep_for(1ms);

    Figures one, ten;
    {
        Bench bench;
        // A total that leaves a remainder over ten accounts: the spare volumes are asked for.
        one = measure(bench, "one", 1, 3, 20);
        ten = measure(bench, "ten", 10, 35, 5);
    }
    print("1 account", one);
    print("10 accounts", ten);
    std::printf("ratio time_create_group_1acc %.3f\n", one.projectNs / one.referenceNs);
    std::printf("ratio time_create_group_10acc %.3f\n", ten.projectNs / ten.referenceNs);
    return 0;
}
