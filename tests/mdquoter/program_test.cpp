// The quoter program itself, started as a process from a folder laid out like bin/.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "QuoterLogProperties.h"
#include "QuoterTestUtil.h"
#include "TempDir.h"

namespace {

using namespace nettest;

// Runs the KR_MDQUOTER binary in the given folder. The tests judge a run by its exit code, its two
// output streams and the log it leaves there.
class Quoter : public krtest::ProgramRun {
public:
    Quoter(const krtest::TempDir& dir, std::vector<std::string> args) : ProgramRun(KR_MDQUOTER, dir, std::move(args)) {}
};

// A bin/-like folder: config/q.ini and its log4cxx file.
void layOut(const krtest::TempDir& dir, const std::string& listen) {
    // The 3 in platform_id is also the 3 in logs/md_3.log, the file the tests read, so the two
    // must change together.
    std::filesystem::create_directories(dir.file("config"));
    dir.write("config/q.log4cxx.properties", krtest::kQuoterLogProperties);
    dir.write("config/q.ini", "[mdquoter]\nlog4cxx_property_file=config/q.log4cxx.properties\nplatform_id=3\n"
                              "listen_address=" + listen + "\n[fuvss]\nstart=1\ndata_source=vde\n");
}

TEST(ProgramTest, WritesItsBannerToTheSuffixedLogAndListens) {
    // A port found free can be taken by a parallel test before the quoter binds it: try another.
    std::unique_ptr<krtest::TempDir> dirHolder;
    // Declared after the folder holder, so it is destroyed first and the folder outlives the run
    // that was started in it.
    std::unique_ptr<Quoter> quoter;
    uint16_t port = 0;
    std::string log;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A retry keeps the same order by hand: the old run goes before its folder is replaced.
        quoter.reset();
        dirHolder = std::make_unique<krtest::TempDir>();
        port = freePort();
        layOut(*dirHolder, "127.0.0.1:" + std::to_string(port));
        quoter = std::make_unique<Quoter>(*dirHolder, std::vector<std::string>{"config/q.ini"});
        log = dirHolder->file("logs/md_3.log");
        // Waits for either outcome, so a lost port is noticed at once instead of after the full 20
        // seconds.
        ASSERT_TRUE(waitUntil([&] {
            const std::string text = qtest::readFile(log);
            return text.find("Listening hub") != std::string::npos || text.find("cannot listen hub") != std::string::npos;
        }, 20s)) << quoter->err();
        // If all five attempts lose their port, the loop simply ends and the check for the
        // "Listening hub" line at the end of the test fails.
        if (qtest::readFile(log).find("cannot listen hub") == std::string::npos) break;
    }
    RawPeer peer;
    ASSERT_TRUE(krtest::connectWhenOpen(peer, port));
    const std::string text = qtest::readFile(log);
    // The title line in the banner is 36 characters wide too: 9 stars, a space, 16 letters and
    // spaces, a space, 9 stars.
    const std::string stars(36, '*');
    const std::string banner = "INFO|\nINFO|" + stars + "\nINFO|********* MdQuoter started *********\nINFO|***** ";
    // Position 0 means that nothing may be logged ahead of the banner.
    ASSERT_EQ(0u, text.find(banner)) << text;
    const size_t stamp = banner.size();
    const size_t stampEnd = text.find(" *****\n", stamp);
    ASSERT_NE(std::string::npos, stampEnd);
    // "Thu Dec 27 18:51:41 2012": weekday, month, day, time, year.
    EXPECT_TRUE(std::regex_match(text.substr(stamp, stampEnd - stamp),
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")));
    // The 7 is the length of " *****" plus its newline, so the closing lines must follow the time
    // stamp directly.
    EXPECT_EQ(stampEnd + 7, text.find("INFO|" + stars + "\nINFO|\nINFO|Listening hub on 127.0.0.1: " + std::to_string(port) + "\n"));
}

TEST(ProgramTest, WithoutAPathItPrintsItsUsage) {
    // An argument of blanks only counts as no path.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"  "}}) {
        krtest::TempDir dir;
        Quoter quoter(dir, args);
        EXPECT_EQ(0, quoter.exitCode());
        EXPECT_EQ("Usage: mdquoter <config file>\n", quoter.out());
    }
}

TEST(ProgramTest, ABusyPortEndsItWithAnErrorLine) {
    krtest::TempDir dir;
    // Holds its port until the test ends, so the quoter's bind has to fail.
    RawListener busy;
    const std::string address = "127.0.0.1:" + std::to_string(busy.port());
    layOut(dir, address);
    Quoter quoter(dir, {"config/q.ini"});
    EXPECT_EQ(1, quoter.exitCode());
    const std::string text = qtest::readFile(dir.file("logs/md_3.log"));
    EXPECT_NE(std::string::npos, text.find("ERROR|cannot listen hub on " + address + ", error: ")) << text;
}

TEST(ProgramTest, AMissingConfigurationIsReportedAndTheDefaultsServe) {
    krtest::TempDir dir;
    // The quotes are part of the argument itself; the message expected below has the path without
    // them.
    Quoter quoter(dir, {"\"config/absent.ini\""});
    ASSERT_TRUE(waitUntil([&] { return quoter.err().find("config/absent.ini") != std::string::npos; }));
    // log4cxx may add its own complaint about the missing log settings after this line.
    EXPECT_EQ(0u, quoter.err().find("cannot read configuration file config/absent.ini\n")) << quoter.err();
    EXPECT_EQ(-1, quoter.exitCode(300ms));  // still running, on 0.0.0.0 port 0
}

}  // namespace
