/*
 * Guards a set of programs on behalf of connected clients. A login adds the connection's address
 * to the client set and a lost connection removes it; the set becoming non-empty starts the
 * programs, and finding it empty after a loss kills them. A timer pass every watch period compares
 * the recorded programs with the live processes and restarts those that have ended. init must come
 * before run, because the portal thread starts the server that init creates. Starting and killing
 * block that thread while they poll, so no other handler runs meanwhile.
 */
#include "daemon/DaemonServer.h"

#include <ctime>
#include <filesystem>
#include <thread>

#include "net/NetConnection.h"
#include "net/RPCServer.h"
#include "utils/LogCenter.h"
#include "utils/PathUtils.h"

namespace kr::daemon {

namespace {

// From this time of day (China time) on, the day's restart of every program is due.
constexpr int kDailyResetAfter = 81499;

// Without a connection the address is empty text, so such callers share one entry in the client
// set.
std::string addressOf(const NetConnectionPtr& conn) { return conn ? conn->getAddress() : std::string(); }

std::int64_t systemSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// An empty clock is replaced by the system clock and an empty folder by the module's own. The work
// guard keeps the I/O service running while no handler is pending.
CDaemonServer::CDaemonServer(Timings timings, std::shared_ptr<IProcessControl> control, Clock clock,
                             std::string programFolder)
    : m_timings(timings),
      m_control(std::move(control)),
      m_clock(clock ? std::move(clock) : Clock(systemSeconds)),
      m_programFolder(programFolder.empty() ? utils::getModuleDir() : std::move(programFolder)),
      m_work(boost::asio::make_work_guard(m_io)),
      m_watchTimer(m_io) {}

// The portal thread and the handlers hold a plain this, so the thread must have ended before the
// members go.
CDaemonServer::~CDaemonServer() { stop(); }

void CDaemonServer::init(const CDaemonConfig* config) {
    m_config = config;
    m_server = std::make_shared<net::RPCServer>(m_io, config->m_strListenIp,
                                                static_cast<std::uint16_t>(config->m_nListenPort), net::HandlerTable(),
                                                m_timings.net);
    registerEvents(*m_server);
    using namespace std::placeholders;
    m_server->registerHandler("onConnected", std::bind(&CDaemonServer::onConnected, this, _1, _2, _3));
    m_server->registerHandler("onError", std::bind(&CDaemonServer::onError, this, _1, _2, _3));
}

void CDaemonServer::run() {
    m_portalThread = boost::thread([this] { portalRun(); });
}

void CDaemonServer::join() {
    if (m_portalThread.joinable()) m_portalThread.join();
}

// Must be called from a thread other than the portal thread, since it ends by waiting for that
// one. io_context::stop makes run return even if handlers are still queued.
void CDaemonServer::stop() {
    if (m_server) m_server->stop();
    m_work.reset();
    m_io.stop();
    join();
}

void CDaemonServer::portalRun() {
    prepareRun();
    m_io.run();
}

void CDaemonServer::prepareRun() {
    KR_LOG(utils::LOG_INFO, "Daemon portal begin to run.");
    if (m_server) m_server->start(true);
    int date = 0, timeOfDay = 0;
    splitDateTime(now(), date, timeOfDay);
    // Times are compared as hour, minute and second digits: 08:15:00 is 81500, the first value
    // above 81499. A start at 90000 marks today as done; one at 80000 leaves the date at 0, so the
    // reset still comes due today.
    if (timeOfDay > kDailyResetAfter) m_nLastResetDate = date;
    // The process ids of an earlier run are unknown here, so the leftovers are found by configured
    // name.
    killAllServices();
}

std::uint16_t CDaemonServer::localPort() const { return m_server ? m_server->localPort() : 0; }

// The client id is not used: a client is known by its connection's address, and login always
// reports success.
bool CDaemonServer::loginClient(int, bool& success, std::int64_t, const NetConnectionPtr& conn) {
    addClient(addressOf(conn));
    success = true;
    return true;
}

bool CDaemonServer::logoutClient(int, bool& success, std::int64_t, const NetConnectionPtr&) {
    // Clients leave only with their connection.
    success = true;
    return true;
}

bson::BSONObj CDaemonServer::onConnected(const bson::BSONObj&, std::int64_t, const NetConnectionPtr& conn) {
    KR_LOG(utils::LOG_INFO, "Client (addr = %s) connected.", addressOf(conn).c_str());
    return bson::BSONObj();
}

bson::BSONObj CDaemonServer::onError(const bson::BSONObj&, std::int64_t, const NetConnectionPtr& conn) {
    removeClient(addressOf(conn));
    return bson::BSONObj();
}

void CDaemonServer::addClient(const std::string& address) {
    const bool added = m_clients.insert(address).second;
    KR_LOG(utils::LOG_INFO, "Client (addr = %s) loginned, current clients num = %d.", address.c_str(),
                      static_cast<int>(m_clients.size()));
    // Only the login that brought the first client starts the programs: a repeated login of the
    // only client would otherwise start a second copy of each.
    if (added && m_clients.size() == 1) {
        startAllServices();
        // Starts the timer chain with a success code. The chain goes on after the last client
        // leaves; the next first login then re-arms the same timer, which cancels the pending
        // wait, so a single chain remains.
        postWatch(boost::system::error_code());
    }
}

void CDaemonServer::removeClient(const std::string& address) {
    m_clients.erase(address);
    KR_LOG(utils::LOG_INFO, "Client (addr = %s) disconnected, current clients num = %d.", address.c_str(),
                      static_cast<int>(m_clients.size()));
    // Erasing an address that never logged in changes nothing, but an empty set still leads to the
    // kill.
    if (m_clients.empty()) killAllServices();
}

int CDaemonServer::startProgram(const std::string& name, const std::string& args) {
    // The path operator drops the folder when name is an absolute path.
    const std::string path = (std::filesystem::path(m_programFolder) / name).string();
    return m_control->startProcess(path, args);
}

void CDaemonServer::startAllServices() {
    KR_LOG(utils::LOG_INFO, "Start all services.");
    if (!m_config) return;
    for (const auto& process : m_config->m_guardedProcesses) {
        const int pid = startProgram(process.name, process.args);
        if (pid == -1) {
            KR_LOG(utils::LOG_INFO, "Start program \"%s\" with param \"%s\" FAILED.", process.name.c_str(),
                              process.args.c_str());
        } else {
            KR_LOG(utils::LOG_INFO, "Start program (pid=%d) \"%s\" with param \"%s\".", pid,
                              process.name.c_str(), process.args.c_str());
            // Only programs that started are recorded, so the wait below and the watch look at
            // these alone.
            m_runningPrograms.push_back({process.name, process.args, pid});
        }
    }
    waitStarted();
}

void CDaemonServer::waitStarted() {
    const bool started = pollUntil("Check services started.", [this] {
        for (const auto& p : m_runningPrograms) {
            if (!m_control->isProcessAlive(p.pid, p.name)) {
                KR_LOG(utils::LOG_DEBUG, "Process %s with id %d has not started yet, wait.", p.name.c_str(),
                                  p.pid);
                return false;
            }
            KR_LOG(utils::LOG_DEBUG, "Process %s with id %d has already started.", p.name.c_str(), p.pid);
        }
        return true;
    });
    // Running out of time is only logged: the programs stay recorded and the watch goes on
    // checking them.
    if (started) return;
    std::string missing;
    for (const auto& p : m_runningPrograms)
        if (!m_control->isProcessAlive(p.pid, p.name))
            missing += (missing.empty() ? "" : ", ") + p.name + " (pid=" + std::to_string(p.pid) + ")";
    KR_LOG(utils::LOG_WARN, "Services not started after %lld ms, stop waiting: %s.",
                      static_cast<long long>(m_timings.waitBound.count()), missing.c_str());
}

void CDaemonServer::killAllServices() {
    KR_LOG(utils::LOG_INFO, "Kill all services.");
    if (!m_config) return;
    // A set, because the same program may be configured twice with different args, and one kill by
    // name covers both.
    std::set<std::string> names;
    for (const auto& process : m_config->m_guardedProcesses) names.insert(process.name);
    for (const auto& name : names) {
        KR_LOG(utils::LOG_INFO, "Kill program \"%s\".", name.c_str());
        m_control->killProcessesByName(name);
    }
    waitDead(names);
    // Cleared even if the wait ran out, so the watch does not restart programs that were meant to
    // die.
    m_runningPrograms.clear();
}

void CDaemonServer::waitDead(const std::set<std::string>& names) {
    const bool dead = pollUntil("Check services dead.", [&] {
        for (const auto& name : names) {
            if (m_control->isProcessRunning(name)) {
                KR_LOG(utils::LOG_INFO, "Process %s is not dead yet, wait.", name.c_str());
                return false;
            }
            KR_LOG(utils::LOG_INFO, "Process %s is already dead.", name.c_str());
        }
        return true;
    });
    if (dead) return;
    std::string alive;
    for (const auto& name : names)
        if (m_control->isProcessRunning(name)) alive += (alive.empty() ? "" : ", ") + name;
    KR_LOG(utils::LOG_WARN, "Services not dead after %lld ms, stop waiting: %s.",
                      static_cast<long long>(m_timings.waitBound.count()), alive.c_str());
}

bool CDaemonServer::pollUntil(const char* checkLine, const std::function<bool()>& done) {
    // The steady clock keeps the bound unaffected by changes to the system time. With the default
    // timings, 10000 ms at 100 ms a round, there are at most about 100 rounds.
    const auto deadline = std::chrono::steady_clock::now() + m_timings.waitBound;
    for (;;) {
        KR_LOG(utils::LOG_INFO, "%s", checkLine);
        std::this_thread::sleep_for(m_timings.pollInterval);
        // An ended child stays in the process table until it is collected, so this comes before
        // the test.
        m_control->reapChildren();
        // Asked before the deadline is checked, so at least one test is made and a success in the
        // last round counts.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void CDaemonServer::postWatch(const boost::system::error_code& ec) {
    if (ec) return;
    KR_LOG(utils::LOG_INFO, "Daemon timer post watch.");
    // Re-arming cancels a pending wait; its handler makes one pass and does not re-arm.
    m_watchTimer.expires_after(m_timings.watchPeriod);
    m_watchTimer.async_wait([this](const boost::system::error_code& e) { onWatch(e); });
}

void CDaemonServer::onWatch(const boost::system::error_code& ec) {
    KR_LOG(utils::LOG_INFO, "Daemon do watch.");
    m_control->reapChildren();
    // Must stay ahead of the loop: a reset clears and refills m_runningPrograms, which would
    // invalidate the loop's iterators.
    checkDailyReset();
    for (auto& p : m_runningPrograms) {
        // A failed restart stores -1 below; such an entry is only logged until a kill clears the
        // list.
        if (p.pid == -1) {
            KR_LOG(utils::LOG_INFO, "Invalid pid with process \"%s\".", p.name.c_str());
        } else if (m_control->isProcessAlive(p.pid, p.name)) {
            KR_LOG(utils::LOG_DEBUG, "Old program (pid=%d) \"%s\" still alive.", p.pid, p.name.c_str());
        } else {
            const int pid = startProgram(p.name, p.args);
            KR_LOG(utils::LOG_INFO, "Old program (pid=%d) \"%s\" terminiated, restart (pid=%d).", p.pid,
                              p.name.c_str(), pid);
            p.pid = pid;
        }
    }
    // Passing the code on ends the chain for a cancelled wait, as postWatch returns at once on an
    // error.
    postWatch(ec);
}

void CDaemonServer::checkDailyReset() {
    int date = 0, timeOfDay = 0;
    splitDateTime(now(), date, timeOfDay);
    // The date test limits this to one restart a day, although the time test holds on every pass
    // until midnight.
    if (timeOfDay > kDailyResetAfter && m_nLastResetDate < date) {
        KR_LOG(utils::LOG_INFO,
                          "Last reset server date = %d, curr_date = %d, curr_time = %d, restart servers.",
                          m_nLastResetDate, date, timeOfDay);
        // Recorded even with no client logged in, so programs started by a later login are not
        // restarted the same day.
        m_nLastResetDate = date;
        killAllServices();
        if (!m_clients.empty()) startAllServices();
    } else {
        KR_LOG(utils::LOG_DEBUG,
                          "Last reset server date = %d, curr_date %d, curr_time = %d, do not restart servers.",
                          m_nLastResetDate, date, timeOfDay);
    }
}

std::int64_t CDaemonServer::now() const { return m_clock(); }

}  // namespace kr::daemon
