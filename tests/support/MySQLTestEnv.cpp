/*
 * Helpers for tests against a real MySQL server, plus a TCP forwarder that plays a server which
 * becomes reachable late. Connection settings come from the environment; DatabaseTest connects its
 * client with them, and the free functions run statements, read single values and end sessions
 * through the client they are given. LateForwarder reserves a port at once but accepts nothing
 * until open(), after which one thread pipes bytes to and from the target port on this machine.
 */
#include "MySQLTestEnv.h"

#include <mysql.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>

namespace mysqltest {

namespace {

// An unset variable gives an empty string, which atoi turns into port 0; SetUp takes that 0 as not
// configured.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

utils::CMySQLConnInfo connInfo() {
    utils::CMySQLConnInfo info;
    info.m_strHost = env("KR_MYSQL_HOST");
    info.m_nPort = std::atoi(env("KR_MYSQL_PORT").c_str());
    info.m_strDB = env("KR_MYSQL_DB");
    info.m_strUser = env("KR_MYSQL_USER");
    info.m_strPassword = env("KR_MYSQL_PASSWORD");
    return info;
}

void DatabaseTest::SetUp() {
    m_info = connInfo();
    ASSERT_NE(0, m_info.m_nPort) << "KR_MYSQL_PORT is not set: run the tests through scripts/test.sh";
    db.setConnInfo(m_info);
    ASSERT_TRUE(db.isConnected()) << "no database at " << m_info.m_strHost << ":" << m_info.m_nPort;
}

std::string scalar(utils::CMySQLSimpleClient& client, const std::string& sql) {
    utils::CMySQLResult result = client.query(sql);
    if (!result || !result.next()) return "<none>";
    return result.text(0);
}

// Columns and values are built in the same pass, so they stay paired. Only values are quoted;
// table and column names go into the SQL as given.
void insertRow(utils::CMySQLSimpleClient& client, const std::string& table,
               const std::map<std::string, std::string>& row) {
    std::string columns, values, quoted;
    for (const auto& [column, value] : row) {
        ASSERT_TRUE(client.quote(value, quoted));
        columns += (columns.empty() ? "" : ",") + column;
        values += (values.empty() ? "" : ",") + quoted;
    }
    ASSERT_TRUE(client.execute("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")"));
}

// Each statement must end in a semicolon directly followed by a newline, the last one included.
// For "A;\nB;\n" the first match is at 1, A runs and from becomes 3; the next match is at 4 and B
// runs.
void loadSqlFile(utils::CMySQLSimpleClient& client, const std::string& path) {
    std::ifstream in(path);
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    ASSERT_FALSE(text.empty()) << path;
    std::size_t from = 0;
    for (std::size_t end = text.find(";\n"); end != std::string::npos; end = text.find(";\n", from)) {
        ASSERT_TRUE(client.execute(text.substr(from, end - from))) << text.substr(from, end - from);
        from = end + 2;
    }
}

// An empty object means that nothing was thrown; an exception of another type passes through to
// the test.
bson::BSONObj thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const bson::BSONObj& error) {
        return error;
    }
    return bson::BSONObj();
}

void expectReadFailed(const bson::BSONObj& error) {
    EXPECT_EQ(300000, error["ErrorID"].numberInt()) << error.toString();
    EXPECT_EQ("读取本地数据库失败", error["ErrorMsg"].str());
}

unsigned long sessionId(const utils::CMySQLSimpleClient& client) {
    return client.handle() ? mysql_thread_id(client.handle()) : 0;
}

// KILL can return before the session is gone, so this polls up to 500 times with 10 ms between,
// about 5 s. killer must be on a different session from id.
void killSession(utils::CMySQLSimpleClient& killer, unsigned long id) {
    ASSERT_TRUE(killer.execute("KILL " + std::to_string(id)));
    const std::string alive = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id);
    for (int i = 0; i < 500 && scalar(killer, alive) != "0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ("0", scalar(killer, alive));
}

namespace asio = boost::asio;
using asio::ip::tcp;

struct LateForwarder::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::endpoint target;
    std::thread thread;

    // Two sockets piped both ways; the pair lives while either direction still runs.
    struct Link : std::enable_shared_from_this<Link> {
        explicit Link(asio::io_context& io) : client(io), server(io) {}
        tcp::socket client, server;
        std::array<char, 16384> up{}, down{};
        // Each direction has one read or one write pending at a time, so its buffer is not
        // overwritten before it is sent. self keeps the link, and with it the referenced sockets
        // and buffer, alive until the callback has run.
        void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer) {
            auto self = shared_from_this();
            from.async_read_some(asio::buffer(buffer), [self, &from, &to, &buffer](boost::system::error_code ec, size_t n) {
                if (ec) {
                    // Passes the end of the stream on as a half-close; the other direction may
                    // still carry data.
                    boost::system::error_code ignored;
                    to.shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                asio::async_write(to, asio::buffer(buffer.data(), n),
                                  [self, &from, &to, &buffer](boost::system::error_code wec, size_t) {
                                      if (!wec) self->pump(from, to, buffer);
                                  });
            });
        }
    };

    // Takes one client, then arms itself again, which also keeps io.run() from returning. If the
    // target refuses, the link is dropped and the client's socket closes with it.
    void accept() {
        auto link = std::make_shared<Link>(io);
        acceptor.async_accept(link->client, [this, link](boost::system::error_code ec) {
            if (ec) return;
            boost::system::error_code cec;
            link->server.connect(target, cec);
            if (!cec) {
                link->pump(link->client, link->server, link->up);
                link->pump(link->server, link->client, link->down);
            }
            accept();
        });
    }
};

// Bound but not listening: the system chooses a port that port() can report at once, while
// connects are refused until open().
LateForwarder::LateForwarder(std::uint16_t target) : m_impl(new Impl) {
    m_impl->target = tcp::endpoint(asio::ip::make_address("127.0.0.1"), target);
    m_impl->acceptor.open(tcp::v4());
    m_impl->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// The thread must end before the sockets and buffers it uses go. Without open() there is none to
// join.
LateForwarder::~LateForwarder() {
    m_impl->io.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::uint16_t LateForwarder::port() const { return m_impl->acceptor.local_endpoint().port(); }

// Call once: assigning over a joinable std::thread terminates the program. accept() precedes the
// thread because run() returns at once when it has no work.
void LateForwarder::open() {
    m_impl->acceptor.listen();
    m_impl->accept();
    m_impl->thread = std::thread([this] { m_impl->io.run(); });
}

}  // namespace mysqltest
