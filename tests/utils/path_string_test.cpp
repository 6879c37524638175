#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "utils/PathUtils.h"
#include "utils/StringUtils.h"

namespace {

TEST(PathUtils, GetDirName) {
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {
        {"a/b\\c", "a"},                      // a '/' wins over a later backslash
        {"C:\\Kr\\bin\\KrService.exe", "C:\\Kr\\bin"},
        {"/opt/kr/bin/KrService", "/opt/kr/bin"},
        {"KrService", "KrService"},           // no separator: whole path
        {"/KrService", ""},                   // only separator first: empty
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::getDirName(c.path), c.dir) << c.path;
}

TEST(PathUtils, ModuleFileNameNamesThisProgram) {
    std::string exe = utils::getModuleFileName();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    EXPECT_NE(exe.find("utils_tests"), std::string::npos) << exe;
    struct stat st{};
    EXPECT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(utils::getModuleDir(), exe.substr(0, exe.rfind('/')));
}

// Sets or clears an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(PathUtils, AppDataFolderFollowsEnvironment) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/tmp/kr-data", "/home/kr", "/tmp/kr-data"},
        {"relative/data", "/home/kr", "/home/kr/.local/share"},  // relative XDG value is ignored
        {"", "/home/kr/", "/home/kr/.local/share"},
        {nullptr, "/home/kr", "/home/kr/.local/share"},
        {nullptr, nullptr, ""},
        {"relative", "", ""},
    };
    for (const Case& c : cases) {
        EnvOverride xdg("XDG_DATA_HOME", c.xdg);
        EnvOverride home("HOME", c.home);
        EXPECT_EQ(utils::getAppDataFolder(), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
    }
}

TEST(PathUtils, WideNarrowConversionsUseGbk) {
    // Narrow literals are GBK, wide literals UTF-32.
    EXPECT_EQ(utils::wstringToString(L"委托 order"), std::string("委托 order"));
    EXPECT_EQ(utils::stringToWstring("委托 order"), std::wstring(L"委托 order"));
    EXPECT_EQ(utils::wstringToString(L""), "");
    EXPECT_EQ(utils::stringToWstring(""), L"");
    // A character GBK lacks becomes '?', and the rest still converts.
    EXPECT_EQ(utils::wstringToString(L"a\U0001F600b"), "a?b");
    // The wide text ends at its first terminator.
    EXPECT_EQ(utils::wstringToString(std::wstring(L"ab\0cd", 5)), "ab");
    // A cut double-byte character does not lose the text before it.
    std::wstring cut = utils::stringToWstring(std::string("ok") + std::string("委").substr(0, 1));
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut.substr(0, 2), L"ok");
}

TEST(StringUtils, SplitHostPort) {
    struct Case {
        const char* address;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"10.0.0.1:8001", "10.0.0.1", 8001},
        {":8001", "0.0.0.0", 0},
        {"localhost", "0.0.0.0", 0},
        {"", "0.0.0.0", 0},
        {"h:1:2", "h", 1},
        {"h:70000", "h", 70000 - 65536},
        {"h:", "h", 0},
        {"h:abc", "h", 0},
        {"h:99999999999999999999999", "h", 0xFFFF},  // clamped like strtol, no overflow
    };
    for (const Case& c : cases) {
        std::string host = "unchanged";
        std::uint16_t port = 12345;
        utils::splitHostPort(c.address, host, port);
        EXPECT_EQ(host, c.host) << c.address;
        EXPECT_EQ(port, c.port) << c.address;
    }
}

TEST(StringUtils, Quotes) {
    EXPECT_EQ(utils::escapeQuotes(R"(say "hi" now)"), R"(say \"hi\" now)");
    EXPECT_EQ(utils::escapeQuotes(R"(a\b'c)"), R"(a\b'c)");  // nothing else is escaped

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"("C:\Program Files\Kr")", R"(C:\Program Files\Kr)"},
        {R"(")", ""},
        {R"(path")", "path"},
        {R"("path)", "path"},
        {"", ""},
        {R"("")", ""},
        {R"(""x"")", R"("x")"},  // one quote from each end only
    };
    for (const Case& c : cases) EXPECT_EQ(utils::stripQuotes(c.in), c.out) << c.in;
}

}  // namespace
