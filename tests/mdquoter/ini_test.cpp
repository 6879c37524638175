// The INI reader and the log-file suffix helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include <log4cxx/consoleappender.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/patternlayout.h>

#include "QuoterTestUtil.h"
#include "TempDir.h"
#include "mdquoter/utils/Configuration.h"
#include "mdquoter/utils/LogFileSuffix.h"

namespace {

// The file name stays empty because the text is parsed from memory. No file is needed unless
// load() is called.
std::shared_ptr<utils::Configuration> parsed(const std::string& text, bool caseFold = true) {
    auto cfg = std::make_shared<utils::Configuration>("", caseFold);
    cfg->parse(text);
    return cfg;
}

TEST(IniTest, SectionsKeysAndValuesAsTheQuoterReadsThem) {
    // The text mixes line ends, stray blanks, an empty key, lines without an equals sign and
    // repeated names. Nothing in it may make the parser give up: the lines after an odd one are
    // still read.
    auto cfg = parsed(
        "top=1\r\n"
        "[MdQuoter]\n"
        "  Listen_Address = 127.0.0.1:7101  \n"
        "path=C:\\Logs\\A.log\r\r\n"
        "key=a#b\n"
        "=x\n"
        "x\n"
        "k=\n"
        "noequals\n"
        "dup=1\n"
        "dup=2\n"
        "# comment line=3\n"
        "[ fuvss ]\n"
        "start=1\n"
        "[other]\n"
        "[fuvss]\n"
        "data_source=vde\n");
    // An expected empty string covers both an empty value ("k=") and a key that does not exist;
    // getString() does not tell them apart. A '#' ends the value even in the middle ("a#b" gives
    // "a"), and of two equal keys the later one wins.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"mdquoter", "listen_address", "127.0.0.1:7101"},
        {"MDQUOTER", "LISTEN_ADDRESS", "127.0.0.1:7101"},
        {" mdquoter ", " listen_address ", "127.0.0.1:7101"},
        {"mdquoter", "path", "C:\\Logs\\A.log"},  // values keep their case
        {"mdquoter", "key", "a"},
        {"mdquoter", "", ""},  // "=x" is no key
        {"mdquoter", "x", ""},
        {"mdquoter", "k", ""},
        {"mdquoter", "noequals", ""},
        {"mdquoter", "dup", "2"},
        {"mdquoter", "comment line", ""},
        {"", "top", "1"},  // before the first header
        {"fuvss", "start", ""},  // the repeated header dropped it
        {"fuvss", "data_source", "vde"},
        {"missing", "start", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, cfg->getString(c.section, c.key)) << c.section << "/" << c.key;
    // A number that was dropped with its section falls back to the default, just like one that was
    // never written.
    EXPECT_EQ(0, cfg->getInt("fuvss", "start", 0));

    // Without folding, names match only as written.
    auto exact = parsed("[MdQuoter]\nListen_Address=1\n", false);
    // The same text is found with folding switched on, so a caller that turns it off has to spell
    // section and key exactly as the file does.
    EXPECT_EQ("", exact->getString("mdquoter", "listen_address"));
    EXPECT_EQ("1", exact->getString("MdQuoter", "Listen_Address"));
}

// The conversion is all or nothing: trailing letters, an inner blank, a fraction or a value one
// past either 32-bit limit give the default, never a partial or clamped number. A single leading
// sign is allowed.
TEST(IniTest, GetIntTakesOnlyAWholeDecimal32BitNumber) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {
        {"12", 12},           {"+12", 12},         {"-3", -3},           {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN}, {"12abc", 99},   {"", 99},             {"2147483648", 99},
        {"-2147483649", 99},  {"99999999999999999999", 99}, {"+", 99},   {"-", 99},
        {"1 2", 99},          {"0x10", 99},        {"1.5", 99},          {"+-1", 99},
    };
    // 99 is not the value of any valid case, so a result of 99 can only be the fallback.
    for (const Case& c : cases) {
        auto cfg = parsed(std::string("[s]\nk=") + c.value + "\n");
        EXPECT_EQ(c.expected, cfg->getInt("s", "k", 99)) << '"' << c.value << '"';
    }
    EXPECT_EQ(99, parsed("")->getInt("s", "absent", 99));
}

TEST(IniTest, LoadReadsTheFileAndKeepsDefaultsWhenItCannot) {
    krtest::TempDir dir;
    const std::string path = dir.write("q.ini", "[mdquoter]\nplatform_id=3\n");

    // The name is given in double quotes, and load() has to take them off before it opens the
    // file.
    utils::Configuration quoted("\"" + path + "\"", true);
    ASSERT_TRUE(quoted.load());
    EXPECT_EQ(3, quoted.getInt("mdquoter", "platform_id", -1));

    // A failed load leaves no section of an earlier one.
    for (const std::string& bad : {dir.file("absent.ini"), dir.path()}) {
        utils::Configuration cfg(path, true);
        // Loads the good file first, so that platform_id is really 3 before the failure. Otherwise
        // the -1 below would prove nothing.
        ASSERT_TRUE(cfg.load());
        EXPECT_FALSE(cfg.load(bad)) << bad;
        EXPECT_EQ(-1, cfg.getInt("mdquoter", "platform_id", -1));
        EXPECT_EQ("", cfg.getString("mdquoter", "platform_id"));
    }

    // A known text, to show that a failed read leaves the caller's string alone.
    std::string text = "unchanged";
    EXPECT_FALSE(utils::readWholeFile(dir.path(), text));
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_FALSE(utils::readWholeFile(fifo, text));  // would block or make up a length
    EXPECT_EQ("unchanged", text);
    const std::string empty = dir.write("empty.ini", "");
    // An empty file is a success and overwrites the string, so callers must go by the return value
    // and not by whether the text is empty.
    EXPECT_TRUE(utils::readWholeFile(empty, text));
    EXPECT_EQ("", text);
}

// A file appender "fa1" attached to the logger "mdquoter", as the quoter's sample sets it up. The
// files are named relative to a temporary working folder, so that no dot but the case's own is
// in the whole name.
class SuffixTest : public ::testing::Test {
protected:
    // The working folder belongs to the whole process, so the old one is remembered before the
    // change and set again in TearDown(). Later tests would otherwise start in a folder that no
    // longer exists.
    void SetUp() override {
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override {
        // Loggers are global and outlive the fixture. An appender left here would go on writing to
        // a file in the temporary folder and would be found by the next test.
        log4cxx::Logger::getLogger("mdquoter")->removeAllAppenders();
        std::filesystem::current_path(old);
    }

    // The name "fa1" is what the suffix helper looks for. The layout writes the bare message and a
    // line end, which allows an exact comparison of the file's contents.
    void attachFileAppender(const std::string& file) {
        auto appender = std::make_shared<log4cxx::FileAppender>(
            std::make_shared<log4cxx::PatternLayout>("%m%n"), file, true);
        appender->setName("fa1");
        log4cxx::Logger::getLogger("mdquoter")->addAppender(appender);
    }

    krtest::TempDir dir;
    std::filesystem::path old;
};

TEST_F(SuffixTest, SuffixGoesBeforeTheLastDotOfTheWholeName) {
    // The search for the dot covers the path too. In "logs.d/md" the last dot is in the folder
    // name, so the folder gets the suffix and the file name stays as it is. Without any dot the
    // suffix goes to the end.
    struct Case {
        const char* file;
        const char* renamed;
    } cases[] = {
        {"md.log", "md_3.log"},
        {"mdlog", "mdlog_3"},
        {"logs.d/md", "logs_3.d/md"},
        {"a.b.log", "a.b_3.log"},
    };
    std::filesystem::create_directories("logs.d");
    for (const Case& c : cases) {
        attachFileAppender(c.file);
        utils::addLogFileSuffix("3", "fa1", "mdquoter");
        EXPECT_EQ(c.renamed, utils::getAppenderFile("mdquoter", "fa1")) << c.file;
        // Without this, the next round would have two appenders called "fa1" on the logger, and
        // the lookup could return the earlier one.
        log4cxx::Logger::getLogger("mdquoter")->removeAllAppenders();
    }

    // The renamed file is the one written.
    attachFileAppender("w.log");
    utils::addLogFileSuffix("7", "fa1", "mdquoter");
    // Makes sure that the INFO message passes the logger's level, whatever another test has left
    // there.
    log4cxx::Logger::getLogger("mdquoter")->setLevel(log4cxx::Level::getInfo());
    LOG4CXX_INFO(log4cxx::Logger::getLogger("mdquoter"), "hello");
    // Comparing the whole file also shows that the line was written once and that nothing else
    // went into it.
    EXPECT_EQ("hello\n", qtest::readFile(dir.file("w_7.log")));
}

TEST_F(SuffixTest, MissingOrNonFileAppenderChangesNothing) {
    EXPECT_EQ("", utils::getAppenderFile("mdquoter", "fa1"));
    utils::addLogFileSuffix("3", "fa1", "mdquoter");  // no appender at all
    EXPECT_EQ("", utils::getAppenderFile("mdquoter", "fa1"));

    // Has the right name but no file behind it, so a match by name alone is not enough: the
    // helpers must also check the appender's type.
    auto console = std::make_shared<log4cxx::ConsoleAppender>(std::make_shared<log4cxx::PatternLayout>("%m%n"));
    console->setName("fa1");
    log4cxx::Logger::getLogger("mdquoter")->addAppender(console);
    utils::addLogFileSuffix("3", "fa1", "mdquoter");
    EXPECT_EQ("", utils::getAppenderFile("mdquoter", "fa1"));
    log4cxx::Logger::getLogger("mdquoter")->removeAllAppenders();

    // Another appender name, or an appender the logger only inherits, is not renamed.
    attachFileAppender("md.log");
    utils::addLogFileSuffix("3", "fa2", "mdquoter");
    // The child logger would write through the parent's appender, but the lookup takes the
    // appenders attached to the named logger itself, so the parent's file keeps its name.
    utils::addLogFileSuffix("3", "fa1", "mdquoter.child");
    EXPECT_EQ("md.log", utils::getAppenderFile("mdquoter", "fa1"));
}

}  // namespace
