// The broker host (broker_core) and the strict fake broker host of the trader-client suites follow
// the same routing rules: one table of request sequences is played against both, and each request
// must come out the same (dropped, refused with the same error document, or routed to the same
// platform) and as the table expects.
#include <gtest/gtest.h>

#include <functional>

#include "BrokerTestUtil.h"
#include "FakeBrokerHost.h"

namespace {

using namespace brokertest;

constexpr int64_t kPingSeq = 100000;

// One request of a scenario: on which of its connections, the RPC function and params as JSON.
struct Step {
    int connection;
    const char* func;
    const char* params;  // "$STEP" becomes the request's number
    std::string expected;  // "drop", "routed <platform>" or the error reply's params
};

std::string refused(const std::string& text) { return R"({ "success" : false, "error" : ")" + text + "\" }"; }

// A host under test: its port, and the platform a routed request (by its "step" key) reached.
struct Target {
    uint16_t port;
    std::function<int(int step)> platformOf;
};

// Plays the steps; each is followed by a request that changes nothing (no platform, so it is
// refused or goes where the connection already goes), whose answer closes the step's own.
std::vector<std::string> play(const Target& target, const std::vector<Step>& steps) {
    std::map<int, std::unique_ptr<RawPeer>> peers;
    std::vector<std::string> out;
    int64_t seq = 0;
    for (const Step& s : steps) {
        auto& peer = peers[s.connection];
        if (!peer) {
            peer = std::make_unique<RawPeer>();
            peer->connect(target.port);
            peer->setReadTimeout(10000);
        }
        ++seq;
        std::string params = s.params;
        const size_t mark = params.find("$STEP");
        if (mark != std::string::npos) params.replace(mark, 5, std::to_string(seq));
        peer->write(request(s.func, params.c_str(), seq));
        peer->write(envelope(R"({"func": "ping"})", kPingSeq + seq));
        std::string outcome = "drop";
        for (Reply r = readReply(*peer); r.seq != kPingSeq + seq; r = readReply(*peer)) {
            if (r.seq != seq) {
                outcome = "stray reply " + std::to_string(r.seq);
            } else if (r.status == 0) {
                outcome = "routed " + std::to_string(target.platformOf(static_cast<int>(seq)));
            } else {
                outcome = r.params.toString();
            }
            if (r.status < 0) break;  // nothing came
        }
        out.push_back(outcome);
    }
    return out;
}

// The params of "request": the envelope and a content marked with the step's number ($STEP).
#define STEP_CONTENT(fields) R"({"encryption": 0, "content": {"func": "queryAccount", "step": $STEP)" fields "}}"

TEST(BrokerHostConformanceTest, TheHostAndTheStrictFakeRouteAlike) {
    const std::vector<std::vector<Step>> scenarios = {
        // 2: "encryption" a 32-bit integer; not 0: dropped unanswered.
        {{0, "request", R"({"content": {"func": "login", "platformId": 3}})",
          refused("exception occurred, wrong type for field () 0 != 16")},
         {0, "request", R"({"encryption": 0.0, "content": {"func": "login", "platformId": 3}})",
          refused("exception occurred, wrong type for field (encryption) 1 != 16")},
         {0, "request", R"({"encryption": {"$numberLong": "0"}, "content": {"func": "login", "platformId": 3}})",
          refused("exception occurred, wrong type for field (encryption) 18 != 16")},
         {0, "request", R"({"encryption": "0", "content": {"func": "login", "platformId": 3}})",
          refused("exception occurred, wrong type for field (encryption) 2 != 16")},
         {0, "request", R"({"encryption": 1, "content": {"func": "login", "platformId": 3}})", "drop"},
         // 6: the content missing or not a document.
         {0, "request", R"({"encryption": 0})", refused("exception occurred, invalid parameter: expected an object ()")},
         {0, "request", R"({"encryption": 0, "content": "x"})",
          refused("exception occurred, invalid parameter: expected an object (content)")},
         // None of those fixed the connection's platform.
         {0, "request", STEP_CONTENT(), refused("error occurred, can not find platform -1")}},
        // 3, 4, 5: the first routed request fixes the platform; a refused one does not.
        {{0, "request", STEP_CONTENT(R"(, "platformId": 9)"), refused("error occurred, can not find platform 9")},
         {0, "request", STEP_CONTENT(R"(, "platformId": 3)"), "routed 3"},
         {0, "request", STEP_CONTENT(R"(, "platformId": 5)"), "routed 3"},
         {0, "request", STEP_CONTENT(), "routed 3"},
         {1, "request", STEP_CONTENT(R"(, "platformId": 5.0)"), "routed 5"},
         {1, "request", STEP_CONTENT(R"(, "platformId": 3)"), "routed 5"},
         {2, "request", STEP_CONTENT(R"(, "platformId": "3")"), refused("error occurred, can not find platform 0")},
         {2, "request", STEP_CONTENT(R"(, "platformId": {"$numberLong": "3"})"), "routed 3"}},
        // 1: "request" is the one function.
        {{0, "order", STEP_CONTENT(R"(, "platformId": 3)"), "other"}},
    };

    // The host: echo modules on platforms 3 and 5, which answer with the content.
    Host host("a, b", "[a]\nplatformId=3\n[b]\nplatformId=5\n");
    auto echoPlatform = [&](int step) {
        for (const auto& [name, platform] : {std::pair<const char*, int>{"a", 3}, {"b", 5}}) {
            auto state = host.state(name);
            std::lock_guard<std::mutex> lock(state->mutex);
            for (const auto& content : state->requests)
                if (content["step"].numberInt() == step) return platform;
        }
        return -1;
    };
    FakeBrokerHost::Options options;
    options.hasModule = [](int id) { return id == 3 || id == 5; };
    FakeBrokerHost fake(options);
    auto fakePlatform = [&](int step) {
        for (const auto& r : fake.requests())
            if (r.seq == step && r.routed) return r.platform;
        return -1;
    };

    int scenario = 0;
    for (const auto& steps : scenarios) {
        SCOPED_TRACE("scenario " + std::to_string(++scenario));
        const auto real = play(Target{host.port, echoPlatform}, steps);
        const auto strict = play(Target{fake.port(), fakePlatform}, steps);
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(real[i], strict[i]) << "step " << i + 1 << ": " << steps[i].params;
            if (steps[i].expected != "other") EXPECT_EQ(steps[i].expected, real[i]) << "step " << i + 1;
        }
        for (auto& name : {"a", "b"}) {
            auto state = host.state(name);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->requests.clear();
        }
        fake.clearRequests();
    }
}

}  // namespace
