// Internal to tests/ and bench/: shared by the broker suites and the broker benchmark.
// The broker host's test fixture: a center with injected clock and loader, run on its own I/O
// thread, and raw loopback peers that speak to it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "EchoModule.h"
#include "NetTestUtil.h"
#include "broker/BrokerCenter.h"

namespace brokertest {

using namespace nettest;

// A host whose modules are echo modules made in-process; names starting "missing" fail to load.
// ini holds the sections after [broker] and [modules].
class Host {
public:
    // Makes the module of a name; the default makes echo modules.
    using Maker = std::function<broker::IBrokerModule*(const std::string& name)>;

    Host(const std::string& list, const std::string& ini, broker::BrokerTimings timings = slowChecks(),
         Maker maker = Maker())
        : m_io(std::make_shared<boost::asio::io_context>()) {
        port = freePort();
        configuration = std::make_shared<utils::Configuration>();
        configuration->parse("[broker]\nip=127.0.0.1\nport=" + std::to_string(port) +
                             "\nmodule_path=modules\n[modules]\nbroker_modules_list=" + list + "\n" + ini);
        auto loader = [this, maker](const std::string&, const std::string& name) -> broker::ModuleFactory {
            if (name.rfind("missing", 0) == 0) return {};
            if (maker) return [maker, name] { return maker(name); };
            auto s = state(name);
            return [s] { return new EchoModule(s); };
        };
        center = std::make_shared<broker::BrokerCenter>(m_io, threads, timings, [this] { return now.load(); }, loader);
        center->init(configuration);
        m_thread = std::thread([io = m_io] {
            auto work = boost::asio::make_work_guard(*io);
            io->run();
        });
    }
    ~Host() {
        for (auto& [name, s] : m_states) s->release();
        center->shutdown();
        m_io->stop();
        m_thread.join();
        threads.join_all();
    }
    static broker::BrokerTimings slowChecks() {
        broker::BrokerTimings t;
        t.delayCheckPeriod = std::chrono::hours(1);  // tests run the check by hand
        return t;
    }
    std::shared_ptr<EchoState> state(const std::string& name) {
        auto& s = m_states[name];
        if (!s) s = std::make_shared<EchoState>();
        return s;
    }
    std::unique_ptr<RawPeer> connect() {
        auto peer = std::make_unique<RawPeer>();
        peer->connect(port);
        peer->setReadTimeout(10000);
        return peer;
    }

    std::atomic<int64_t> now{1700000000};
    uint16_t port = 0;
    boost::thread_group threads;
    std::shared_ptr<utils::Configuration> configuration;
    std::shared_ptr<broker::BrokerCenter> center;

private:
    std::shared_ptr<boost::asio::io_context> m_io;
    std::map<std::string, std::shared_ptr<EchoState>> m_states;
    std::thread m_thread;
};

// The "request" envelope around a JSON content; encryption as a JSON value ("0", "1", "0.0", ...).
inline std::string envelope(const std::string& content, int64_t seq, const std::string& encryption = "0") {
    std::string params = "{\"encryption\": " + encryption;
    if (!content.empty()) params += ", \"content\": " + content;
    params += "}";
    return request("request", params.c_str(), seq);
}

struct Reply {
    int64_t seq = 0;
    int status = -1;
    bson::BSONObj params;
};

inline Reply readReply(RawPeer& peer) {
    Received r = readPacket(peer);
    Reply reply;
    if (r.header.length == 0) return reply;
    reply.seq = r.header.seq;
    bson::BSONObj doc = r.doc();
    reply.status = doc["status"].numberInt();
    reply.params = doc["params"].Obj();
    return reply;
}

}  // namespace brokertest
