/*
 * Loads small XML files, and the sample configuration shipped with the service, into configuration
 * objects of the test's own and checks the resulting fields, the return value of load() and the
 * lines it writes to std.log. The cases cover defaults, number conversion, repeated and misplaced
 * elements, reloading, failures and derived paths. Where a log is examined, the Tail is created
 * before load(), because next() is expected to return what was written since then.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "LogCapture.h"
#include "utils/PathUtils.h"

namespace {

using configtest::TempDir;
using configtest::TestConfig;
using configtest::xmlWith;
using logtest::Tail;

// The root is present but every section is missing: load() still succeeds, and an absent section
// leaves its fields at these defaults.
TEST(ServiceConfig, RootOnlyKeepsTheDefaults) {
    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.load(dir.write("root.xml", xmlWith(""))));

    const zaduviriv::GlobalConfig& g = config.m_globalConfig;
    EXPECT_EQ(g.max_clients, 1);
    EXPECT_EQ(g.logcfg, "");
    EXPECT_EQ(g.ip, "0.0.0.0");
    EXPECT_EQ(g.port, 56000);
    EXPECT_EQ(g.proxyip, "127.0.0.1");
    EXPECT_EQ(g.proxyport, 55300);
    EXPECT_EQ(g.redis_host, "");
    EXPECT_EQ(g.portal_thread, 1);
    EXPECT_EQ(config.m_mysqlConnInfo.m_strHost, "");
    EXPECT_EQ(config.m_mysqlConnInfo.m_nPort, 0);
    EXPECT_TRUE(config.platforms().empty());
    zaduviriv::FutureConfig future = config.getFutureConfig();
    EXPECT_EQ(future.m_strTradeDate, "");
    EXPECT_TRUE(future.m_vExchanges.empty());
    EXPECT_TRUE(future.m_vInstruments.empty());
}

// The sample shipped with the service names every element and attribute: it loads without a
// single warning and every value arrives in its field.
TEST(ServiceConfig, SampleFileLoadsEveryAttribute) {
    Tail stdFile("std.log");
    TestConfig config;
    // The macro has to expand to a string literal, since it is joined to the path by literal
    // concatenation.
    ASSERT_TRUE(config.load(KR_SOURCE_DIR "/config/KrService.xml"));
    EXPECT_EQ(stdFile.next().find("WARN|"), std::string::npos);

    const zaduviriv::GlobalConfig& g = config.m_globalConfig;
    EXPECT_EQ(g.logcfg, "KrService.log4cxx.properties");
    EXPECT_EQ(g.ip, "127.0.0.1");
    EXPECT_EQ(g.portal_thread, 4);
    EXPECT_EQ(g.redis_host, "127.0.0.1:6379");
    // A placeholder of the right form: it passes the check, and the run script replaces it.
    EXPECT_EQ(g.user_auth, std::string(40, '0'));
    EXPECT_EQ(config.m_mysqlConnInfo.m_strHost, "127.0.0.1");
    EXPECT_EQ(config.m_mysqlConnInfo.m_nPort, 3306);
    EXPECT_EQ(config.m_mysqlConnInfo.m_strDB, "krtrade");
    EXPECT_EQ(config.m_mysqlConnInfo.m_strUser, "krtrade");

    // One platform, on the sample broker host and quoter; the second is only a comment.
    ASSERT_EQ(config.platforms().size(), 1u);
    // The 0 is the platform id, not a position: platforms() is a map keyed by id.
    const zaduviriv::PlatformConfig& p = config.platforms().at(0);
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.abbrname, "SIM");
    EXPECT_EQ(p.broker_address, "127.0.0.1:7001");
    EXPECT_EQ(p.quoter_address, "127.0.0.1:7101");
    EXPECT_EQ(p.quoter_cfg_path, "config/KrMdQuoter.ini");

    zaduviriv::FutureConfig future = config.getFutureConfig();
    EXPECT_EQ(future.m_strTradeDate, "20240610");
    ASSERT_EQ(future.m_vExchanges.size(), 2u);
    EXPECT_EQ(future.m_vExchanges[1].ExchangeID, "CFFEX");
    EXPECT_EQ(future.m_vExchanges[1].ExchangeProperty, 48);
    ASSERT_EQ(future.m_vInstruments.size(), 2u);
    // The simulated broker's instruments with its expiry dates (config/KrSimBroker.ini), so the
    // product center neither drops them as expired nor adds them again.
    EXPECT_EQ(future.m_vInstruments[0].InstrumentID, "rb2501");
    EXPECT_EQ(future.m_vInstruments[0].ExpireDate, "20990115");
    // Refers into the local copy future, which lives until the end of the test, so the checks at
    // the bottom can still use it.
    const zaduviriv::InstrumentDetail& i = future.m_vInstruments[1];
    EXPECT_EQ(i.InstrumentID, "IF2406");
    EXPECT_EQ(i.VolumeMultiple, 300);
    EXPECT_DOUBLE_EQ(i.PriceTick, 0.2);
    EXPECT_EQ(i.ExpireDate, "20990621");

    // The log configuration it names is shipped beside it, with the service's three loggers.
    std::ifstream in(KR_SOURCE_DIR "/config/" + g.logcfg);
    ASSERT_TRUE(in) << g.logcfg;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The two iterators read the whole file.
    const std::string properties((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"log4j.logger.QXStdFile=", "log4j.logger.QXConsole=", "log4j.logger.QXDbgFile=",
                             ".File=logs/KrService.log\n"})
        EXPECT_NE(properties.find(line), std::string::npos) << line;
    EXPECT_EQ(i.PositionDateType, 50);
    EXPECT_DOUBLE_EQ(i.ShortMarginRatio, 0.12);
}

// Leading blanks and a sign are accepted, reading stops at the first character that is no digit,
// text without a number gives 0, and values beyond the int range end at INT_MAX or INT_MIN. The
// port keeps the result as it is, while portal_thread is raised to at least 1: "-2" gives port -2
// but 1 thread.
TEST(ServiceConfig, IntegersReadLikeAtoi) {
    struct Case {
        const char* text;
        int port;
        int threads;
    };
    const std::vector<Case> cases = {
        {"12ab", 12, 12},  {"ab", 0, 1},        {" +7", 7, 7},
        {"-2", -2, 1},    {"0", 0, 1},         {"3", 3, 3},
        {"99999999999", INT_MAX, INT_MAX},     {"-99999999999", INT_MIN, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        TestConfig config;
        std::string attrs = std::string(" port=\"") + c.text + "\" portal_thread=\"" + c.text + "\"";
        ASSERT_TRUE(config.load(dir.write("int.xml", xmlWith("<Global" + attrs + "/>\n")))) << c.text;
        EXPECT_EQ(config.m_globalConfig.port, c.port) << c.text;
        EXPECT_EQ(config.m_globalConfig.portal_thread, c.threads) << c.text;
    }
}

// Only Platform elements inside Platforms count, so ids 7 and 8 are ignored. The second element
// with id 5 replaces the first, and iteration gives 2 before 5 although 5 comes first in the file.
TEST(ServiceConfig, RepeatedPlatformIdKeepsTheLaterOneAndIdsAscend) {
    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.load(dir.write("p.xml", xmlWith(R"(<Future><Platforms>
        <Platform id="5" name="first"/>
        <Platform id="2" name="two"/>
        <Platform id="5" name="second" broker_address="127.0.0.1:9"/>
        </Platforms>
        <Platform id="7" name="outside the list"/>
        </Future>
        <Platform id="8" name="under the root"/>
        )"))));
    std::vector<int> ids;
    for (const auto& entry : config.platforms()) ids.push_back(entry.first);
    EXPECT_EQ(ids, (std::vector<int>{2, 5}));
    EXPECT_EQ(config.platforms().at(5).name, "second");
    EXPECT_EQ(config.platforms().at(5).broker_address, "127.0.0.1:9");
}

// Surrounding quotation marks are removed before the file is opened, and configPath() returns the
// path without them.
TEST(ServiceConfig, QuotedPathLoadsTheSameFile) {
    TempDir dir;
    std::string path = dir.write("q.xml", xmlWith("<Global port=\"1234\"/>\n"));
    TestConfig config;
    ASSERT_TRUE(config.load("\"" + path + "\""));
    EXPECT_EQ(config.configPath(), path);
    EXPECT_EQ(config.m_globalConfig.port, 1234);
}

// A present element that lacks an attribute keeps that field's default and says so, instead of
// converting a null text.
TEST(ServiceConfig, MissingAttributeKeepsItsDefaultWithAWarning) {
    TempDir dir;
    Tail stdFile("std.log");
    TestConfig config;
    // Global has only ip, and the Instrument has only an id and a PriceTick that is not a number,
    // so both kinds of fallback meet in one file.
    ASSERT_TRUE(config.load(dir.write("m.xml", xmlWith(R"(<Global ip="127.0.0.1"/>
        <Future><Instruments><Instrument InstrumentID="a1" PriceTick="abc"/></Instruments></Future>
        )"))));
    EXPECT_EQ(config.m_globalConfig.ip, "127.0.0.1");
    EXPECT_EQ(config.m_globalConfig.port, 56000);
    EXPECT_EQ(config.m_globalConfig.portal_thread, 1);

    std::vector<zaduviriv::InstrumentDetail> instruments = config.getInstruments();
    ASSERT_EQ(instruments.size(), 1u);
    EXPECT_EQ(instruments[0].InstrumentID, "a1");
    // Text that does not convert gives 0.0, whereas an absent number stays at its unset marker, as
    // LongMarginRatio does below. Callers can thus tell the two apart.
    EXPECT_EQ(instruments[0].PriceTick, 0.0);  // present but no number
    EXPECT_EQ(instruments[0].VolumeMultiple, utils::kUnsetInt);
    EXPECT_EQ(instruments[0].LongMarginRatio, utils::kUnsetDouble);
    EXPECT_EQ(instruments[0].ExpireDate, "");

    std::string log = stdFile.next();
    EXPECT_NE(log.find("WARN|ZADuviriv config element Global has no attribute port, default kept.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN|ZADuviriv config element Instrument has no attribute ExpireDate, default kept.\n"),
              std::string::npos);
}

// Loads twice into the same object. The sample fills in a platform, exchanges, instruments and a
// trading date; the second file has no Future element, so these must be cleared and not carried
// over.
TEST(ServiceConfig, AbsentFutureLeavesTheSectionEmpty) {
    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.load(KR_SOURCE_DIR "/config/KrService.xml"));
    ASSERT_TRUE(config.load(dir.write("nf.xml", xmlWith("<Global/>\n"))));
    EXPECT_TRUE(config.platforms().empty());
    EXPECT_EQ(config.getTradeDate(), "");
    EXPECT_TRUE(config.getExchanges().empty());
    EXPECT_TRUE(config.getInstruments().empty());
}

// Lets the base class read all the sections and then throws, so load() meets an exception when the
// values are already in place.
class ThrowingConfig : public TestConfig {
protected:
    void readSections(const TiXmlElement& root) override {
        TestConfig::readSections(root);
        throw std::runtime_error("boom");
    }
};

// Each case must return false and write exactly one message. A missing file, mismatched tags, an
// empty file and a folder given as the path share the same message; a file that parses but holds
// only a declaration and a comment gets the one about the root element.
TEST(ServiceConfig, FailuresGiveTheirMessages) {
    TempDir dir;
    struct Case {
        std::string path;
        const char* message;
    };
    const std::vector<Case> cases = {
        {dir.path() + "/missing.xml", "ERROR|ZADuviriv load config file error !\n"},
        {dir.write("bad.xml", "<Root><Global></Root>"), "ERROR|ZADuviriv load config file error !\n"},
        {dir.write("empty.xml", ""), "ERROR|ZADuviriv load config file error !\n"},
        {dir.path(), "ERROR|ZADuviriv load config file error !\n"},
        {dir.write("decl.xml", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n"),
         "ERROR|ZADuviriv load config error, root element is null !\n"},
    };
    for (const Case& c : cases) {
        Tail stdFile("std.log");
        TestConfig config;
        EXPECT_FALSE(config.load(c.path)) << c.path;
        // Compares the whole text, so any additional line, such as a missing-attribute warning,
        // would fail the case.
        EXPECT_EQ(stdFile.next(), c.message) << c.path;
    }

    // An exception while reading: sections read before it keep what they got.
    Tail stdFile("std.log");
    ThrowingConfig config;
    // load() catches the exception and reports it through its return value. The message is
    // searched for instead of compared, because the Global element here lacks attributes and that
    // brings warnings too.
    EXPECT_FALSE(config.load(dir.write("ok.xml", xmlWith("<Global port=\"1\"/>\n"))));
    std::string log = stdFile.next();
    EXPECT_NE(log.find("ERROR|ZADuviriv load config error (unknown) !\n"), std::string::npos) << log;
    EXPECT_EQ(config.m_globalConfig.port, 1);
}

// user_auth: kept as written; a value that is not 40 hexadecimal characters is reported without
// being written out.
TEST(ServiceConfig, UserAuthIsCheckedAndNeverLogged) {
    // The first value has 40 hexadecimal characters in mixed case, the second has 39, and the
    // third has the right length but ends in "zz". A wrong form does not make load() fail.
    struct Case {
        const char* value;
        bool reported;
    } cases[] = {
        {"0123456789abcdefABCDEF0123456789abcdef01", false},
        {"0123456789abcdef0123456789abcdef0123456", true},
        {"0123456789abcdef0123456789abcdef012345zz", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Tail stdFile("std.log");
        TestConfig config;
        ASSERT_TRUE(config.load(dir.write("a.xml", xmlWith(std::string("<Global user_auth=\"") + c.value + "\"/>\n"))));
        // The field receives the value even when it is reported, so code that uses it cannot take
        // the right form for granted.
        EXPECT_EQ(config.m_globalConfig.user_auth, c.value);
        const std::string log = stdFile.next();
        EXPECT_EQ(log.find("ERROR|ZADuviriv config attribute user_auth is not 40 hexadecimal characters.") !=
                      std::string::npos, c.reported) << c.value;
        // Checked for the accepted value as well as for the reported ones.
        EXPECT_EQ(log.find(c.value), std::string::npos);
    }
    // Absent: empty, with the missing-attribute line.
    Tail stdFile("std.log");
    TestConfig config;
    ASSERT_TRUE(config.load(dir.write("b.xml", xmlWith("<Global port=\"1\"/>\n"))));
    EXPECT_EQ(config.m_globalConfig.user_auth, "");
    EXPECT_NE(stdFile.next().find("has no attribute user_auth"), std::string::npos);
}

// The XML lies in a temporary folder, yet the result points into the config folder under
// getModuleDir(): the path depends on the program's location and not on where the configuration
// was loaded from. The file need not exist for the path to be built.
TEST(ServiceConfig, LogConfigPathIsInTheProgramsConfigFolder) {
    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.load(dir.write("l.xml", xmlWith("<Global logcfg=\"log4cxx.properties\"/>\n"))));
    EXPECT_EQ(config.getLogConfigPath(), utils::getModuleDir() + "/config/log4cxx.properties");
}

}  // namespace
