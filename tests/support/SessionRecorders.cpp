#include "SessionRecorders.h"

#include <map>
#include <mutex>

#include "sessions/ProxyManager.h"
#include "utils/LogCenter.h"

namespace sessionrec {

namespace {

struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Keyed by connection address; the flag is the login result, kept apart from the identity.
    std::map<std::string, std::pair<zaduviriv::ClientInfo, bool>> clients;
    bool holdStart = false;
    std::function<void(bool)> heldStart;
};

State& state() {
    static State s;
    return s;
}

// Takes the mutex itself, which is not recursive, so code already holding it must append to the
// calls directly.
void record(std::string call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().calls.push_back(std::move(call));
}

}  // namespace

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().calls;
}

// A held completion is dropped here without being called.
void clear() {
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    s.calls.clear();
    s.clients.clear();
    s.holdStart = false;
    s.heldStart = nullptr;
}

void setClient(const std::string& address, const zaduviriv::ClientInfo& client, bool logined) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().clients[address] = {client, logined};
}

void holdProxyStart() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().holdStart = true;
}

// Without a held start this only lifts the hold, and a later start completes at once.
void releaseProxyStart() {
    std::function<void(bool)> ready;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().holdStart = false;
        // The swap empties the shared slot, so a second release does not complete the same start
        // again.
        ready.swap(state().heldStart);
    }
    // Called after the lock is gone, because the completion may call back into the proxy, which
    // locks again.
    if (ready) ready(true);
}

}  // namespace sessionrec

namespace zaduviriv {

using sessionrec::record;
using sessionrec::state;

// ---- A proxy that records the center's calls and answers from the table of setClient.

namespace {

class RecordingProxy : public CProxyManager {
public:
    explicit RecordingProxy(CServiceCenter* center) : CProxyManager(center) {}

    void setRemote(const std::string& hosts, int port) override {
        record("proxy.setRemote(" + hosts + ", " + std::to_string(port) + ")");
    }
    void start(ReadyCallback ready) override {
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().calls.push_back("proxy.start()");
            if (state().holdStart) {
                state().heldStart = std::move(ready);
                return;
            }
        }
        if (ready) ready(true);
    }
    void onRequest(const std::string& function, const bson::BSONObj&, int64_t seq,
                   const net::NetConnectionPtr&) override {
        record("proxy.onRequest(" + function + ", " + std::to_string(seq) + ")");
    }
    void onConnectionClosed(const net::NetConnectionPtr& connection) override {
        // A null connection is recorded with an empty address.
        const std::string address = connection ? connection->getAddress() : std::string();
        // Also in the log, where the trade user's own lines show what came first.
        KR_LOG(1, "test proxy : onConnectionClosed(%s)", address.c_str());
        std::lock_guard<std::mutex> lock(state().mutex);
        state().calls.push_back("proxy.onConnectionClosed(" + address + ")");
        state().clients.erase(address);
    }
    bool isClientLogined(const std::string& address) override {
        std::lock_guard<std::mutex> lock(state().mutex);
        const auto found = state().clients.find(address);
        // An address set with logined false gives false here, while getClientInfo still returns
        // its identity.
        return found != state().clients.end() && found->second.second;
    }
    ClientInfo getClientInfo(const std::string& address) override {
        std::lock_guard<std::mutex> lock(state().mutex);
        const auto found = state().clients.find(address);
        return found == state().clients.end() ? ClientInfo() : found->second.first;
    }
};

}  // namespace

}  // namespace zaduviriv

namespace sessionrec {

std::unique_ptr<zaduviriv::CProxyManager> makeRecordingProxy(zaduviriv::CServiceCenter* center) {
    return std::make_unique<zaduviriv::RecordingProxy>(center);
}

}  // namespace sessionrec
