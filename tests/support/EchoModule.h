// Internal to tests/ and bench/: shared by the broker suites and the broker benchmark.
// A broker module for the host's tests: answers every request with its content (status 0) and
// records what reaches it. Content keys steer it: "block" (any value) replies and then occupies
// the module's thread until released; "throw" throws (a text: std::runtime_error with it; else an int).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "broker/IBrokerModule.h"
#include "net/RPCServer.h"

namespace brokertest {

struct EchoState {
    std::mutex mutex;
    std::condition_variable changed;
    bool initResult = true;
    bool destroyed = false;
    bool released = false;
    int delays = 0;
    std::vector<bson::BSONObj> requests;
    std::vector<bson::BSONObj> errors;
    std::function<void()> delayHook;
    broker::IBrokerModule* module = nullptr;

    template <class F>
    bool waitFor(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class EchoModule : public broker::IBrokerModule {
public:
    explicit EchoModule(std::shared_ptr<EchoState> state) : m_state(std::move(state)) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->module = this;
    }
    ~EchoModule() override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->destroyed = true;
        m_state->module = nullptr;
    }
    bool init(const std::shared_ptr<utils::Configuration>&) override { return m_state->initResult; }

    void handleRequest(const bson::BSONObj& content, int64_t seq, const std::shared_ptr<net::NetConnection>& conn) override {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->requests.push_back(content);
            m_state->changed.notify_all();
        }
        const bson::BSONElement thrown = content["throw"];
        if (thrown.type() == bson::String) throw std::runtime_error(thrown.str());
        if (!thrown.eoo()) throw 42;
        if (content.hasField("block")) {
            // Work of the module's own, posted to its thread: the host does not see it. Posted
            // before the reply goes out, so a request the peer sends after the reply queues behind it.
            boost::asio::post(*m_ioService, [state = m_state] {
                state->waitFor([&] { return state->released; }, std::chrono::seconds(60));
            });
        }
        net::RPCServer::sendResponse(content, seq, conn, 0);
    }
    void onConnectionError(const bson::BSONObj& params, int64_t, const std::shared_ptr<net::NetConnection>&) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->errors.push_back(params);
        m_state->changed.notify_all();
    }
    void onDelay() override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            ++m_state->delays;
            hook = m_state->delayHook;
            m_state->changed.notify_all();
        }
        if (hook) hook();
    }

private:
    std::shared_ptr<EchoState> m_state;
};

}  // namespace brokertest
