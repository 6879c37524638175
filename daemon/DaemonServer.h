// Public header of krdaemon.
// The daemon's RPC server and process guard. The first client's login starts every guarded program
// and a watch that restarts any that has died (and all of them once a day from 08:15 China time);
// losing the last client connection kills them all. One thread runs everything, so nothing here
// takes a lock. Public to the daemon's users (its program and tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include "daemon/DaemonConfig.h"
#include "daemon/ProcessFunctions.h"
#include "daemon/rpc_Daemon_server.h"
#include "net/NetParams.h"

namespace net {
class RPCServer;
}

namespace kr::daemon {

using Daemon::NetConnectionPtr;

// Timer intervals of the daemon; only tests shorten them.
struct DaemonTimings {
    std::chrono::milliseconds watchPeriod{500};
    // The start-all and kill-all waits look again this often ...
    std::chrono::milliseconds pollInterval{100};
    // ... and give up after this long, so a program that never starts or never dies cannot hold
    // the only thread.
    std::chrono::milliseconds waitBound{10000};
    net::NetTimings net;
};

struct RunningProgram {
    std::string name;
    std::string args;
    int pid;
};

class CDaemonServer : public Daemon::rpc_Daemon_server {
public:
    using Timings = DaemonTimings;
    // Seconds since 1970; the system clock unless a test gives its own.
    using Clock = std::function<std::int64_t()>;

    // Programs are started from programFolder (the daemon's own folder when empty).
    explicit CDaemonServer(Timings timings = Timings(),
                           std::shared_ptr<IProcessControl> control = systemProcessControl(), Clock clock = Clock(),
                           std::string programFolder = std::string());
    ~CDaemonServer() override;
    CDaemonServer(const CDaemonServer&) = delete;
    CDaemonServer& operator=(const CDaemonServer&) = delete;

    // Keeps the configuration (owned by the caller) and creates the RPC server on its listen
    // address. A non-numeric address or a busy port throws.
    void init(const CDaemonConfig* config);
    // Starts the portal thread (portalRun).
    void run();
    // Waits for the portal thread; it ends only when stop() is called.
    void join();
    // Stops the server and the I/O service and joins the portal thread. The programs stay.
    void stop();
    // Log the start, start the server, skip today's reset when started after 08:15, kill programs
    // left from an earlier run, then run the I/O service.
    void portalRun();
    // portalRun without running the I/O service.
    void prepareRun();

    bool loginClient(int clientId, bool& success, std::int64_t seq, const NetConnectionPtr& conn) override;
    bool logoutClient(int clientId, bool& success, std::int64_t seq, const NetConnectionPtr& conn) override;
    bson::BSONObj onConnected(const bson::BSONObj& params, std::int64_t seq, const NetConnectionPtr& conn);
    bson::BSONObj onError(const bson::BSONObj& params, std::int64_t seq, const NetConnectionPtr& conn);

    // What a login and a lost connection do, by the connection's address text (ip:port).
    void addClient(const std::string& address);
    void removeClient(const std::string& address);

    void startAllServices();
    void killAllServices();
    void postWatch(const boost::system::error_code& ec);
    void onWatch(const boost::system::error_code& ec);
    void checkDailyReset();

    boost::asio::io_context& ioContext() { return m_io; }
    // The port listened on (the configured one may be 0).
    std::uint16_t localPort() const;
    const std::set<std::string>& clients() const { return m_clients; }
    const std::vector<RunningProgram>& runningPrograms() const { return m_runningPrograms; }
    int lastResetDate() const { return m_nLastResetDate; }

private:
    int startProgram(const std::string& name, const std::string& args);
    void waitStarted();
    void waitDead(const std::set<std::string>& names);
    // Logs checkLine, sleeps one poll interval, collects ended children and asks done(), until it
    // holds (true) or the wait bound has passed (false).
    bool pollUntil(const char* checkLine, const std::function<bool()>& done);
    std::int64_t now() const;

    const Timings m_timings;
    const std::shared_ptr<IProcessControl> m_control;
    const Clock m_clock;
    const std::string m_programFolder;

    // The I/O service outlives the server and the timer that use it.
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::shared_ptr<net::RPCServer> m_server;
    int m_nLastResetDate = 0;
    boost::thread m_portalThread;
    boost::asio::steady_timer m_watchTimer;
    const CDaemonConfig* m_config = nullptr;
    std::set<std::string> m_clients;
    std::vector<RunningProgram> m_runningPrograms;
};

}  // namespace kr::daemon
