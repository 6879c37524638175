// Internal to tests/mdquoter/: included by its own suites only.
// A quoter on loopback for the suites that talk to it: the hub, the manager with its modules, the
// hub's I/O thread, and framework RPC clients as subscribers; log lines of "mdquoter" and of the
// root logger are captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "MdQuoter.h"
#include "QuoterTestUtil.h"
#include "RpcTestUtil.h"
#include "VssAdaptor.h"

namespace qtest {

class HubFixture : public ::testing::Test {
protected:
    void open(const std::string& ini, mdquoter::CVssManager::ModuleMaker maker,
              const net::NetTimings& timings = rpctest::fastTimings().net) {
        auto cfg = std::make_shared<utils::Configuration>("", true);
        cfg->parse(ini);
        parts = mdquoter::openQuoter(cfg, log4cxx::Logger::getLogger("mdquoter"), std::move(maker), timings);
        hubWork = std::make_unique<WorkGuard>(parts.hubService->get_executor());
        hubThread = std::thread([this] { parts.hubService->run(); });
    }

    void TearDown() override {
        for (auto& c : clients) c->stop();
        if (!parts.hub) return;
        // Closed hub and connections let the hub's service run out of work.
        parts.hub->stop();
        hubWork.reset();
        hubThread.join();
        parts.manager->shutdown();
        parts.hub->setManager(nullptr);
        parts.hub->setHandlers({});
    }

    std::shared_ptr<net::RPCClient> connect() {
        auto c = std::make_shared<net::RPCClient>(clientIo.io, "127.0.0.1", parts.hub->localPort(),
                                                  rpctest::fastTimings());
        bson::BSONObj ignored;
        c->call("connect", bson::BSONObj(), ignored);
        clients.push_back(c);
        return c;
    }

    // Requests of one connection are handled in order: once an answer to a later one is back,
    // the earlier ones are done.
    static void barrier(const std::shared_ptr<net::RPCClient>& c) {
        bson::BSONObj result;
        try {
            c->call("noSuchFunction", bson::BSONObj(), result);
        } catch (const bson::BSONObj&) {
        }
    }

    int64_t subscribe(const std::shared_ptr<net::RPCClient>& c, const bson::BSONObj& params,
                      const std::shared_ptr<rpctest::Recorder>& rec) {
        return c->post("subscribeByCount", params, rec->callback());
    }

    bson::BSONObj call(const std::shared_ptr<net::RPCClient>& c, const std::string& func, const bson::BSONObj& params) {
        bson::BSONObj result;
        c->call(func, params, result);
        return result;
    }

    bool unsubscribed(const std::string& stock) { return parts.manager->isStockUnsubscribed(stock); }

    // Declared first: they see the lines of the whole test, the hub's included.
    LogCapture log{"mdquoter"};
    LogCapture rootLog{""};
    nettest::IoThreads clientIo;
    mdquoter::QuoterParts parts;
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::unique_ptr<WorkGuard> hubWork;
    std::thread hubThread;
    std::vector<std::shared_ptr<net::RPCClient>> clients;
};

}  // namespace qtest
