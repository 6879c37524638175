// The quoter as it runs: KrMdQuoter on two KrSimMdFront processes, fed its accounts by md_probe,
// every program on free loopback ports with its own temporary configuration. Fronts are killed
// and restarted under it; a subscriber that never reads is dropped at the send cap.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "QuoterLogProperties.h"
#include "TempDir.h"
#include "net/NetConnection.h"

namespace {

using namespace nettest;
using krtest::ProgramRun;
using krtest::TempDir;

std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Both test accounts on one front, a random walk of the given instruments at `rate` ticks/s each.
std::string frontIni(uint16_t port, double rate, const std::vector<std::string>& codes) {
    std::ostringstream ini;
    ini << "[front]\nlisten_address=" << address(port) << "\ntrading_day=\nsource=random\nseed=7\nrate=" << rate
        << "\n[accounts]\ncount=2\n"
           "[account1]\nbroker_id=9999\nuser_id=sim001\npassword=pw-1\n"
           "[account2]\nbroker_id=9999\nuser_id=sim002\npassword=pw-2\n"
        << "[instruments]\ncount=" << codes.size() << "\n";
    for (size_t i = 0; i < codes.size(); ++i)
        ini << "[instrument" << i + 1 << "]\ncode=" << codes[i] << "\nexchange=SHFE\nstart_price=3500\nprice_tick=1\n";
    return ini.str();
}

// The quoter, two fronts and a probe subscribed to rb2501 and IF2406. Each program runs in a
// folder of its own; the quoter's folder is laid out like bin/ and it logs INFO to logs/md_0.log.
class QuoterRig {
public:
    QuoterRig(double rate, std::vector<std::string> codes) : m_rate(rate), m_codes(std::move(codes)) {
        // Copies under names of their own: a process daemon on the machine stops every "KrMdQuoter"
        // and "KrSimMdFront".
        std::filesystem::copy_file(KR_MDQUOTER, m_quoterDir.file("quoter_under_test"));
        for (const TempDir& dir : m_frontDirs) std::filesystem::copy_file(KR_SIMMDFRONT, dir.file("front_under_test"));
        for (int i : {0, 1})
            m_ports[i] = startListening(m_fronts[i], [&](uint16_t port) { return front(i, port); });
        std::filesystem::create_directories(m_quoterDir.file("config"));
        m_quoterDir.write("config/q.log4cxx.properties", krtest::kQuoterLogProperties);
        m_quoterPort = startListening(m_quoter, [&](uint16_t port) {
            m_quoterDir.write("config/q.ini", "[mdquoter]\nlog4cxx_property_file=config/q.log4cxx.properties\n"
                                              "platform_id=0\nlisten_address=" + address(port) +
                                                  "\n[fuvss]\nstart=1\ndata_source=vde\nl1_data_cache_dir=md_flow\n");
            return std::make_unique<ProgramRun>(m_quoterDir.file("quoter_under_test").c_str(), m_quoterDir,
                                                std::vector<std::string>{"config/q.ini"});
        });
        // The accounts start on different fronts, so one front's loss leaves one account up.
        const std::string a = "\"" + address(m_ports[0]) + "\"", b = "\"" + address(m_ports[1]) + "\"";
        m_probeDir.write("params.json",
                         "{\"platform_id\": 0, \"infos\": ["
                         "{\"name\": \"sim001\", \"brokerId\": \"9999\", \"investorId\": \"sim001\", "
                         "\"password\": \"pw-1\", \"addrs\": [" + a + ", " + b + "]},"
                         "{\"name\": \"sim002\", \"brokerId\": \"9999\", \"investorId\": \"sim002\", "
                         "\"password\": \"pw-2\", \"addrs\": [" + b + ", " + a + "]}],"
                         "\"instruments\": [{\"market\": \"SHFE\", \"stock\": \"rb2501\"}, "
                         "{\"market\": \"CFFEX\", \"stock\": \"IF2406\"}]}");
    }

    // The front on its old port; true once it listens (a parallel test may hold the port a while).
    bool restartFront(int i) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            m_fronts[i] = front(i, m_ports[i]);
            if (listens(*m_fronts[i], m_ports[i])) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }
    // SIGKILL, then reaped.
    void killFront(int i) { m_fronts[i].reset(); }

    void startProbe() {
        const std::vector<std::string> args{address(m_quoterPort), m_probeDir.file("params.json")};
        m_probe = std::make_unique<ProgramRun>(KR_MD_PROBE, m_probeDir, args);
    }

    uint16_t frontPort(int i) const { return m_ports[i]; }
    uint16_t quoterPort() const { return m_quoterPort; }
    std::string log() const { return krtest::readWhole(m_quoterDir.file("logs/md_0.log")); }
    std::string probeOut() const { return m_probe ? m_probe->out() : std::string(); }
    size_t quotes() const { return count(probeOut(), "{ \"quote\" : "); }
    // Waits (up to 60 s: fronts are retried every 3 s) until the probe printed `more` quotes
    // beyond `from`.
    bool quotesGrow(size_t from, size_t more) const {
        return waitUntil([&] { return quotes() >= from + more; }, std::chrono::seconds(60));
    }
    bool logShows(const std::string& text, size_t from = 0) const {
        return waitUntil([&] { return log().find(text, from) != std::string::npos; }, std::chrono::seconds(60));
    }

private:
    std::unique_ptr<ProgramRun> front(int i, uint16_t port) {
        const std::string ini = m_frontDirs[i].write("front.ini", frontIni(port, m_rate, m_codes));
        return std::make_unique<ProgramRun>(m_frontDirs[i].file("front_under_test").c_str(), m_frontDirs[i],
                                            std::vector<std::string>{ini});
    }
    // True once the program accepts connections on the port; false when it ended instead.
    static bool listens(ProgramRun& program, uint16_t port) {
        RawPeer peer;
        const bool open = waitUntil(
            [&] {
                if (!program.running()) return true;
                try {
                    peer.connect(port);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            std::chrono::seconds(20));
        return open && program.running();
    }
    // A port found free can be taken by a parallel test before the program binds it: a program
    // that ends instead of listening gets another port.
    template <class Start>
    static uint16_t startListening(std::unique_ptr<ProgramRun>& program, Start start) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t port = freePort();
            program = start(port);
            if (listens(*program, port)) return port;
        }
        ADD_FAILURE() << "no free port to listen on: " << program->err();
        return 0;
    }

    const double m_rate;
    const std::vector<std::string> m_codes;
    uint16_t m_ports[2] = {0, 0};
    uint16_t m_quoterPort = 0;
    TempDir m_quoterDir, m_probeDir;
    TempDir m_frontDirs[2];
    // Declared after the folders: stopped before the folders go.
    std::unique_ptr<ProgramRun> m_fronts[2];
    std::unique_ptr<ProgramRun> m_quoter;
    std::unique_ptr<ProgramRun> m_probe;
};

const std::string kAllDown = "{ \"status\" : { \"isAllDown\" : true } }";
const std::string kSomeUp = "{ \"status\" : { \"isAllDown\" : false } }";

TEST(QuoterProcesses, QuotesFollowTheFrontsThatAreUp) {
    QuoterRig rig(20, {"rb2501", "IF2406"});
    rig.startProbe();
    ASSERT_TRUE(rig.quotesGrow(0, 10)) << rig.probeOut() << rig.log();
    EXPECT_EQ(0u, rig.probeOut().find(kSomeUp + "\n")) << rig.probeOut();

    // sim001 starts on the first front, sim002 on the second.
    const std::string toFirst = "connecting to future server [sim001|tcp://" + address(rig.frontPort(0)) + "]";
    const std::string toSecond = "connecting to future server [sim001|tcp://" + address(rig.frontPort(1)) + "]";
    ASSERT_TRUE(rig.logShows(toFirst)) << rig.log();

    // The first front goes: sim001 reports the loss and moves to the second; the quotes go on.
    size_t mark = rig.log().size();
    rig.killFront(0);
    ASSERT_TRUE(rig.logShows(">>> disconnected to future server [sim001], ", mark)) << rig.log().substr(mark);
    mark = rig.log().find(">>> disconnected to future server [sim001], ", mark);
    ASSERT_TRUE(rig.logShows(toSecond, mark)) << rig.log().substr(mark);
    EXPECT_TRUE(rig.logShows(">>> login succeed, vendor: sim001, ", rig.log().find(toSecond, mark)));
    ASSERT_TRUE(rig.quotesGrow(rig.quotes(), 10));
    EXPECT_EQ(std::string::npos, rig.probeOut().find(kAllDown)) << "one front stayed up";

    // Both gone: every account is down.
    rig.killFront(1);
    ASSERT_TRUE(waitUntil([&] { return rig.probeOut().find(kAllDown) != std::string::npos; }, std::chrono::seconds(60)))
        << rig.probeOut() << rig.log();
    const size_t down = rig.probeOut().find(kAllDown);
    EXPECT_TRUE(rig.logShows("disconnected with all future, reconnecting..."));

    // One front back on its port: an account logs in again and quotes come.
    ASSERT_TRUE(rig.restartFront(0));
    ASSERT_TRUE(waitUntil([&] { return rig.probeOut().find(kSomeUp, down) != std::string::npos; },
                          std::chrono::seconds(60)))
        << rig.probeOut().substr(down) << rig.log();
    EXPECT_TRUE(rig.quotesGrow(rig.quotes(), 10));
}

// A raw subscriber that asks for a flood and reads nothing: its receive window stays small, so
// the quoter's send queue for it grows until the framework's cap closes it.
TEST(QuoterProcesses, ASubscriberThatNeverReadsIsClosedAtTheSendCapAndLeavesTheBook) {
    // ag2412 has no other subscriber: once the reader is gone, the quoter unsubscribes it.
    QuoterRig rig(50, {"rb2501", "IF2406", "ag2412"});
    rig.startProbe();
    ASSERT_TRUE(rig.quotesGrow(0, 10)) << rig.probeOut() << rig.log();

    RawPeer silent;
    const int small = 4096;
    silent.socket().open(boost::asio::ip::tcp::v4());
    ::setsockopt(silent.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    silent.connect(rig.quoterPort());
    const uint16_t silentPort = silent.socket().local_endpoint().port();
    // Each subscription is its own copy of every tick: 3 x 200 of them, about 30 MB/s of records.
    std::string requests;
    int64_t seq = 0;
    for (const char* stock : {"rb2501", "IF2406", "ag2412"})
        for (int i = 0; i < 200; ++i) {
            bson::BSONObjBuilder params;
            params.append("market", "SHFE").append("stock", stock).append("metaId", 1010).append("period", 0LL);
            bson::BSONObjBuilder request;
            request.append("func", "subscribeByCount").append("params", params.obj());
            requests += packet(request.obj(), ++seq);
        }
    silent.write(requests);

    const std::string lost = "WARN|Calc lost 127.0.0.1: " + std::to_string(silentPort) +
                             ", error: " + net::errorAborted().message() + "\n";
    ASSERT_TRUE(rig.logShows(lost)) << rig.log().substr(rig.log().size() > 4000 ? rig.log().size() - 4000 : 0);
    const size_t closedAt = rig.log().find(lost);
    const size_t quotesAtClose = rig.quotes();
    // Its subscriptions left the book: the instrument only it wanted is given back to the fronts.
    EXPECT_TRUE(rig.logShows("request unsubscribe success, vendor: sim001, contract: ag2412", closedAt));
    EXPECT_TRUE(rig.logShows("request unsubscribe success, vendor: sim002, contract: ag2412", closedAt));
    EXPECT_TRUE(rig.quotesGrow(quotesAtClose, 20));
}

}  // namespace
