// The process layer on real processes: renamed copies of kr_test_sleeper in a temporary folder.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "DaemonTestUtil.h"
#include "daemon/ProcessFunctions.h"
#include "platform/CommandLine.h"
#include "platform/ProcessSpawn.h"
#include "platform/ProcessTable.h"

using namespace daemontest;
namespace kd = kr::daemon;

namespace {

// These tests start real child processes and check how the process layer passes arguments,
// isolates a child, finds it by id or name, kills it and collects it. The sleeper is copied under
// a name of its own, started, and then reports what it was given in a file named after its pid, so
// that several can share one report folder. Tests wait for that report before judging a child,
// since only then has it surely begun running as the sleeper. The fixture remembers the started
// pids and ends them after each test.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Names unique to this test process: tests of other processes may run beside it.
        suffix = "_" + std::to_string(::getpid());
        fs::create_directories(reports);
        ::setenv("KR_SLEEPER_REPORT_DIR", reports.c_str(), 1);
    }
    void TearDown() override {
        for (int pid : started) ::kill(pid, SIGKILL);
        // Sleepers do not end by themselves, so the wait must come after the kill. For a child
        // already collected by reapChildren, waitpid returns at once with an error.
        for (int pid : started) ::waitpid(pid, nullptr, 0);
        ::unsetenv("KR_SLEEPER_REPORT_DIR");
    }
    // A sleeper copy named name + suffix in folder (the temporary folder when empty).
    std::string sleeper(const std::string& name, const std::string& folder = std::string()) {
        const std::string dir = folder.empty() ? tmp.path() : folder;
        fs::create_directories(dir);
        // An existing copy is reused, as Linux refuses to overwrite a program file that is being
        // executed.
        if (!fs::exists(dir + "/" + name + suffix)) copyProgram(KR_TEST_SLEEPER, dir, name + suffix);
        return dir + "/" + name + suffix;
    }
    int start(const std::string& path, const std::string& args) {
        const int pid = kd::startProcess(path, args);
        // A failed start must not be recorded: TearDown would call kill with -1, which signals
        // every process the user may signal.
        if (pid > 0) started.push_back(pid);
        return pid;
    }

    krtest::TempDir tmp;
    // Initialised from tmp, so it must stay declared after it.
    std::string reports = tmp.file("reports");
    std::string suffix;
    std::vector<int> started;
};

}  // namespace

TEST(CommandLine, SplitsAsAWindowsProgramDoes) {
    using V = std::vector<std::string>;
    // Quotes group text without ending an argument, so a"b c"d gives the single argument ab cd. An
    // empty pair of quotes is an empty argument, while empty text gives no argument. A group left
    // open runs to the end of the text.
    const struct {
        const char* text;
        V args;
    } cases[] = {
        {"", V{}},
        {"  a\tb  ", V{"a", "b"}},
        {R"("x y" z)", V{"x y", "z"}},
        {R"("" a)", V{"", "a"}},
        {R"(a"b c"d)", V{"ab cd"}},
        {R"(a\\b)", V{R"(a\\b)"}},         // backslashes not before a quote stay
        {R"(a\"b)", V{R"(a"b)"}},          // 2n+1 backslashes: n and a literal quote
        {R"("a\\" b)", V{R"(a\)", "b"}},   // 2n backslashes: n, and the quote closes
        {R"("a""b" c)", V{R"(a"b)", "c"}},  // "" inside a group is a quote
        {R"("open end)", V{"open end"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.args, platform::splitCommandLine(c.text)) << c.text;
}

TEST_F(ProcessTest, ParameterTextBecomesTheChildsArguments) {
    using V = std::vector<std::string>;
    // In these cases text that begins with a quote is split into arguments, and other text arrives
    // as one argument with its inner quotes kept. Empty text still gives the child one empty
    // argument.
    const struct {
        const char* args;
        V expected;
    } cases[] = {
        {"a b", V{"a b"}},  // quoted whole, as the daemon passes it
        {R"("x y" z)", V{"x y", "z"}},
        {"", V{""}},
        {R"(say "hi")", V{R"(say "hi")"}},
    };
    const std::string path = sleeper("SleeperA");
    for (const auto& c : cases) {
        const int pid = start(path, c.args);
        ASSERT_GT(pid, 0);
        // The sleeper writes a temporary file and renames it, so a report that can be found is
        // complete.
        const auto report = waitReport(reports, pid);
        ASSERT_TRUE(report) << c.args;
        EXPECT_EQ(c.expected, report->args) << c.args;
    }
}

TEST_F(ProcessTest, ChildStartsInItsOwnFolderWithoutTheParentsSocketsOrSignalSettings) {
    // A listening socket that an inheriting exec would carry over (no close-on-exec).
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(listener, 1));
    struct stat st;
    ASSERT_EQ(0, ::fstat(listener, &st));
    // Linux shows a socket descriptor in /proc as "socket:[inode]", and fstat gives the same inode
    // number. This finds the listener in the child under whatever descriptor number it has.
    const std::string socketLink = "socket:[" + std::to_string(st.st_ino) + "]";

    // Ignored signals and the blocked mask both survive exec, unlike handlers, which exec resets.
    // The child therefore has default settings only if the start code restores them.
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    const int pid = start(sleeper("SleeperA", tmp.file("bin")), "x");

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(listener);

    // Checked only after the signal settings are restored and the listener closed, because a
    // failed ASSERT returns at once and would leave them changed for later tests.
    ASSERT_GT(pid, 0);
    const auto report = waitReport(reports, pid);
    ASSERT_TRUE(report);
    // The child's getcwd gives a path without symbolic links, so the expected folder is resolved
    // the same way.
    EXPECT_EQ(fs::canonical(tmp.file("bin")).string(), report->cwd);
    for (const auto& fd : report->fds) EXPECT_EQ(std::string::npos, fd.find(socketLink)) << fd;
    // With SIGUSR1 as 10, its value on common Linux platforms, maskHas tests bit 9, hexadecimal
    // 200.
    EXPECT_FALSE(maskHas(report->sigIgnored, SIGUSR1));
    EXPECT_FALSE(maskHas(report->sigBlocked, SIGUSR2));
}

TEST_F(ProcessTest, ChildIsAliveUntilKilledAndNotOnceEnded) {
    const std::string path = sleeper("SleeperA");
    const int pid = start(path, "");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitReport(reports, pid));
    const std::string name = "SleeperA" + suffix;
    EXPECT_TRUE(kd::isProcessAlive(pid, name));
    EXPECT_FALSE(kd::isProcessAlive(pid, "SleeperB" + suffix));  // another program under that id
    EXPECT_TRUE(kd::isProcessRunning(name));

    kd::killProcessesByName(name);
    // Ended but not collected: no longer alive, though the id still exists.
    ASSERT_TRUE(waitUntil([&] { return platform::processState(pid) == platform::ProcessState::Zombie; }));
    EXPECT_FALSE(kd::isProcessAlive(pid, name));
    EXPECT_FALSE(kd::isProcessRunning(name));

    // Collecting the ended child removes its process table entry, so its state goes from Zombie to
    // Gone.
    kd::reapChildren();
    EXPECT_EQ(platform::ProcessState::Gone, platform::processState(pid));
    EXPECT_FALSE(kd::isProcessAlive(pid, name));
}

TEST_F(ProcessTest, KillByNameMatchesTheExactProgramNameOnly) {
    const int target = start(sleeper("Sleeper"), "");
    const int otherCase = start(sleeper("sleeper"), "");
    const int longer = start(sleeper("SleeperX"), "");
    // All three must be running under their own names before the kill, or a child not yet started
    // could pass for one that was spared.
    for (int pid : {target, otherCase, longer}) ASSERT_TRUE(waitReport(reports, pid));
    // A program file removed while it runs is still found under its name.
    fs::remove(tmp.file("Sleeper" + suffix));

    kd::killProcessesByName("Sleeper" + suffix);
    ASSERT_TRUE(waitUntil([&] { return platform::processState(target) == platform::ProcessState::Zombie; }));
    // Neither a name differing only in case nor one with an extra letter may match.
    EXPECT_TRUE(kd::isProcessAlive(otherCase, "sleeper" + suffix));
    EXPECT_TRUE(kd::isProcessAlive(longer, "SleeperX" + suffix));
}

TEST_F(ProcessTest, ProgramThatCannotBeStartedGivesMinusOne) {
    writeFile(tmp.file("notes.txt"), "not a program\n");
    ::chmod(tmp.file("notes.txt").c_str(), 0644);
    // This one has a valid interpreter line, so only the missing execute permission stops it.
    writeFile(tmp.file("script"), "#!/bin/sh\nexit 0\n");
    ::chmod(tmp.file("script").c_str(), 0644);
    fs::create_directories(tmp.file("folder"));
    // Going through start is harmless here: it does not record -1, so TearDown finds no pids.
    for (const std::string& path : {tmp.file("missing"), tmp.file("notes.txt"), tmp.file("script"), tmp.file("folder")})
        EXPECT_EQ(-1, start(path, "")) << path;
}
