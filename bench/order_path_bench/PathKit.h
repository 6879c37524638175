// Internal to bench/order_path_bench/: included by its own source files only.
// What both sides of the order-path benchmark share: the framed socket, the trading client that
// places the orders and times them, the order-times file of the broker's end and the statistics.
// Only the middle (the service and the broker host, or two raw relays) differs between the sides.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "FramedSocket.h"
#include "net/Packet.h"
#include "net/RPCMessage.h"
#include "net/bson/bson.h"
#include "records/TaskRecords.h"

namespace orderpath {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The client and both relays: the shared socket, packets cut and checked as the framework does
// (header decoded, body validated).
class FramedPeer : public benchkit::FramedSocket<FramedPeer> {
public:
    explicit FramedPeer(boost::asio::io_context& io) : FramedSocket(io) {}

    void send(const bson::BSONObj& body, int64_t seq, uint16_t type = net::PACKET_RPC) {
        std::vector<char> bytes;
        net::buildPacket(body, seq, type, bytes);
        sendBytes(bytes.data(), bytes.size());
    }
    std::shared_ptr<FramedPeer> shared() { return std::static_pointer_cast<FramedPeer>(shared_from_this()); }

protected:
    // A packet with a well-formed body (heart-beats come with an empty one).
    virtual void onPacket(const net::PacketHeader& header, const bson::BSONObj& body) = 0;
    virtual void onClosed() {}

private:
    friend class benchkit::FramedSocket<FramedPeer>;
    size_t onFrame(const char* p, size_t available) {
        net::PacketHeader header;
        net::decodePacketHeader(p, header);
        if (header.length < net::PACKET_HEADER_SIZE) header.length = net::PACKET_HEADER_SIZE;
        if (available < header.length) return 0;
        const char* body = p + net::PACKET_HEADER_SIZE;
        const size_t size = header.length - net::PACKET_HEADER_SIZE;
        if (header.type == net::PACKET_RPC || header.type == net::PACKET_NOTIFICATION) {
            if (bson::BSONObj::valid(body, size)) onPacket(header, bson::BSONObj::fromBuffer(body, size));
        } else {
            onPacket(header, bson::BSONObj());
        }
        return header.length;
    }
};

// {"func": func, "params": {"function": function, "param": param, "user": user, "client_id": 3}}:
// a request of the trading client.
inline bson::BSONObj clientRequest(const std::string& func, const std::string& function, const bson::BSONObj& param,
                                   const std::string& user) {
    bson::BSONObjBuilder params;
    params.append("function", function);
    params.append("param", param);
    params.append("user", user);
    params.append("client_id", 3);
    return net::makeRequest(func, params.obj());
}

// The trading client. Set-up calls wait for their reply or a push; once orders run, only their
// replies and "pushDeal" are looked at: each "pushDeal" ends the oldest order in flight.
class PathClient : public FramedPeer {
public:
    struct Reply {
        bool answered = false;
        int status = -1;
        bson::BSONObj params;
    };
    // Told on the I/O thread when an order's "pushDeal" came (true) or its request was refused.
    using Done = std::function<void(bool dealt)>;

    PathClient(boost::asio::io_context& io, std::string user) : FramedPeer(io), m_user(std::move(user)), m_beat(io) {}

    // Starts reading and the heart-beat every 2 s (the service drops silent connections).
    void start() {
        startReading();
        beat();
    }
    void stop() {
        boost::asio::post(m_beat.get_executor(), [this] { m_beat.cancel(); });
        close();
    }

    // ---- Set-up (any thread but the I/O thread).
    Reply call(const std::string& func, const std::string& function, const bson::BSONObj& param,
               std::chrono::milliseconds limit = 30s) {
        int64_t seq;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            seq = ++m_seq;
            m_replies[seq];
        }
        send(clientRequest(func, function, param, m_user), seq);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, limit, [&] { return m_replies[seq].answered; });
        Reply r = m_replies[seq];
        m_replies.erase(seq);
        return r;
    }
    // Sends a request whose replies come later (a stream): wait with answered().
    int64_t post(const std::string& func, const std::string& function, const bson::BSONObj& param) {
        int64_t seq;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            seq = ++m_seq;
            m_replies[seq];
        }
        send(clientRequest(func, function, param, m_user), seq);
        return seq;
    }
    Reply answered(int64_t seq, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, limit, [&] { return m_replies[seq].answered; });
        return m_replies[seq];
    }
    // Waits for a push of that method whose params satisfy the test (pushes are kept from the
    // last clearPushes on).
    bool waitPush(const std::string& method, const std::function<bool(const bson::BSONObj&)>& test,
                  std::chrono::milliseconds limit = 30s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, limit, [&] {
            for (const auto& p : m_pushes)
                if (p.first == method && test(p.second)) return true;
            return false;
        });
    }
    std::string pushesText() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out;
        for (const auto& p : m_pushes) out += p.first + " " + p.second.jsonString() + "\n";
        return out;
    }
    void clearPushes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pushes.clear();
    }
    // The last "pushDeal" and "createTaskGroup" reply bodies (the reference sends the same).
    bson::BSONObj lastDealPush() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastDeal;
    }
    // The first refused request's reply since the last call.
    bson::BSONObj takeFirstRefusal() {
        std::lock_guard<std::mutex> lock(m_mutex);
        bson::BSONObj r = m_firstRefusal;
        m_firstRefusal = bson::BSONObj();
        return r;
    }
    // The service's messages ("serviceMsg", a refusal's reason among them) since the last call,
    // with how often each came.
    std::map<std::string, int> takeServerMessages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::map<std::string, int> out;
        out.swap(m_serverMessages);
        return out;
    }
    bson::BSONObj lastOrderReply() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastOrderReply;
    }

    // ---- Orders. The requests are made ahead (one per account); order() sends one of them.
    void setOrderRequests(std::vector<bson::BSONObj> requests) { m_orderRequests = std::move(requests); }
    void setKeepPushes(bool keep) { m_keepPushes = keep; }
    // Sends the order of account (n % accounts); done is called at its "pushDeal", or at its
    // refusal.
    void order(size_t n, Done done) {
        std::vector<char> bytes;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const int64_t seq = ++m_seq;
            m_orderSeqs.insert(seq);
            net::buildPacket(m_orderRequests[n % m_orderRequests.size()], seq, net::PACKET_RPC, bytes);
            const int64_t now = nowNs();
            m_inFlight.emplace(seq, InFlight{now, std::move(done)});
            if (recording) requestNs.push_back(now);
        }
        sendBytes(bytes.data(), bytes.size());
    }
    // Gives up the orders in flight (their groups never dealt); returns how many.
    size_t abandon() {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t n = m_inFlight.size();
        m_inFlight.clear();
        return n;
    }
    // The groups whose last "pushTaskGroup" left them short of a final status, by that status,
    // and how many groups ever pushed.
    std::map<int, size_t> unfinishedGroups(size_t& groups) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::map<int, size_t> out;
        groups = m_groupStatus.size();
        for (const auto& [id, status] : m_groupStatus)
            if (status <= zaduviriv::TASK_CANCELLING) ++out[status];
        return out;
    }
    // The last push of up to n groups not yet final.
    std::vector<bson::BSONObj> unfinishedGroupPushes(size_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<bson::BSONObj> out;
        for (auto it = m_groupLast.begin(); it != m_groupLast.end() && out.size() < n; ++it) out.push_back(it->second);
        return out;
    }
    // While recording: microseconds from each order's request to its "pushDeal", and the steady
    // clock's time (ns) of every request sent.
    std::vector<double> dealUs;
    std::vector<int64_t> requestNs;
    std::atomic<bool> recording{false};
    std::atomic<uint64_t> deals{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> lateDeals{0};

protected:
    void onPacket(const net::PacketHeader& header, const bson::BSONObj& body) override {
        if (header.type == net::PACKET_HEARTBEAT) {
            const auto& reply = net::heartbeatReplyPacket();
            sendBytes(reply.data(), reply.size());
            return;
        }
        if (header.type == net::PACKET_NOTIFICATION) return onPush(body);
        if (header.type != net::PACKET_RPC) return;
        Done failed;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_orderSeqs.erase(header.seq)) {
            const bson::BSONObj params = body["params"].isABSONObj() ? body["params"].Obj() : bson::BSONObj();
            m_lastOrderReply = params;
            if (body["status"].numberInt() == 0 && params["success"].boolean()) return;
            // Refused: no deal follows, so it leaves the orders in flight.
            if (refused++ == 0) m_firstRefusal = params;
            auto it = m_inFlight.find(header.seq);
            if (it == m_inFlight.end()) return;
            failed = std::move(it->second.done);
            m_inFlight.erase(it);
            lock.unlock();
            if (failed) failed(false);
            return;
        }
        auto waiting = m_replies.find(header.seq);
        if (waiting == m_replies.end()) return;
        waiting->second.answered = true;
        waiting->second.status = body["status"].numberInt();
        waiting->second.params = body["params"].isABSONObj() ? body["params"].Obj() : bson::BSONObj();
        m_wake.notify_all();
    }

private:
    struct InFlight {
        int64_t sentNs;
        Done done;
    };
    void onPush(const bson::BSONObj& body) {
        const std::string method = body["method"].str();
        if (method == "serviceMsg" && body["params"].isABSONObj() && body["params"].Obj()["msg"].isABSONObj()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_serverMessages[body["params"].Obj()["msg"].Obj()["msgContent"].str()];
        }
        if (method == "pushTaskGroup" && body["params"].isABSONObj() && body["params"].Obj()["taskGroup"].isABSONObj()) {
            const bson::BSONObj g = body["params"].Obj()["taskGroup"].Obj();
            std::lock_guard<std::mutex> lock(m_mutex);
            const int id = g["m_nGroupId"].numberInt(), status = g["m_eStatus"].numberInt();
            m_groupStatus[id] = status;
            if (status <= zaduviriv::TASK_CANCELLING) m_groupLast[id] = g.getOwned();
            else m_groupLast.erase(id);
        }
        if (method == "pushDeal") {
            Done done;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lastDeal = body["params"].Obj();
                if (!m_inFlight.empty()) {
                    InFlight f = std::move(m_inFlight.begin()->second);
                    m_inFlight.erase(m_inFlight.begin());
                    if (recording) dealUs.push_back((nowNs() - f.sentNs) / 1e3);
                    done = std::move(f.done);
                } else {
                    ++lateDeals;  // a group given up on dealt after all
                }
            }
            ++deals;
            if (done) done(true);
        }
        if (!m_keepPushes) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pushes.emplace_back(method, body["params"].isABSONObj() ? body["params"].Obj() : bson::BSONObj());
        m_wake.notify_all();
    }
    void beat() {
        m_beat.expires_after(2s);
        m_beat.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            const auto& packet = net::heartbeatPacket();
            sendBytes(packet.data(), packet.size());
            beat();
        });
    }

    const std::string m_user;
    boost::asio::steady_timer m_beat;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int64_t m_seq = 0;
    std::map<int64_t, Reply> m_replies;
    std::set<int64_t> m_orderSeqs;
    std::vector<std::pair<std::string, bson::BSONObj>> m_pushes;
    std::atomic<bool> m_keepPushes{true};
    std::vector<bson::BSONObj> m_orderRequests;
    // By request number: deals come in the order of the requests.
    std::map<int64_t, InFlight> m_inFlight;
    bson::BSONObj m_lastDeal, m_lastOrderReply, m_firstRefusal;
    std::map<std::string, int> m_serverMessages;
    std::map<int, int> m_groupStatus;  // group id -> status of its last "pushTaskGroup"
    std::map<int, bson::BSONObj> m_groupLast;  // the last push of each group not yet final
};

// ---------------------------------------------------------------------------------------------
// The broker end's record of arriving orders: one line "<steady-clock ns> <OrderRef>" each.

// The lines from byte offset on; offset moves past them.
inline std::vector<int64_t> readOrderTimes(const std::string& path, std::streamoff& offset) {
    std::ifstream in(path);
    in.seekg(offset);
    std::vector<int64_t> times;
    long long ns;
    long long ref;
    while (in >> ns >> ref) times.push_back(ns);
    in.clear();
    in.seekg(0, std::ios::end);
    offset = in.tellg();
    return times;
}

inline std::string orderTimeLine(int64_t ns, int orderRef) {
    return std::to_string(ns) + " " + std::to_string(orderRef) + "\n";
}

// ---------------------------------------------------------------------------------------------
// Statistics.

inline double percentile(std::vector<double> v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}
inline double median(const std::vector<double>& v) { return percentile(v, 50); }

// Figures of one side in one round.
struct Figures {
    double orderP50 = 0, orderP99 = 0;  // request to "order" at the broker's end (us)
    double dealP50 = 0, dealP99 = 0;    // request to "pushDeal" (us)
    double rate1 = 0, rate8 = 0;        // orders per second, 32 in flight, 1 and 8 accounts
};

}  // namespace orderpath
