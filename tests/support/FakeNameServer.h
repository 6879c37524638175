// Internal to tests/: shared by the suites.
// Shared by the suites: a name server of our own on the framework's RPC server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "RpcTestUtil.h"

namespace rpctest {

// The name service is not on this machine: a registry of addresses by tag on the framework's own
// RPC server, with the four functions the stub calls.
class FakeNameServer {
public:
    FakeNameServer() {
        server = std::make_unique<TestServer>(0, net::HandlerTable{
            {"registerServer", [this](const bson::BSONObj& p, int64_t, const net::NetConnectionPtr&) {
                 std::lock_guard<std::mutex> lock(m_mutex);
                 m_registry[p["tag"].String()].insert(p["address"].String());
                 return success(true);
             }},
            {"unregisterServer", [this](const bson::BSONObj& p, int64_t, const net::NetConnectionPtr&) {
                 std::lock_guard<std::mutex> lock(m_mutex);
                 return success(m_registry[p["tag"].String()].erase(p["address"].String()) == 1);
             }},
            {"requestServer", [this](const bson::BSONObj& p, int64_t, const net::NetConnectionPtr&) {
                 std::lock_guard<std::mutex> lock(m_mutex);
                 const auto& servers = m_registry[p["tag"].String()];
                 if (servers.empty()) throw utils::makeErrorObject(404, "no server");
                 bson::BSONObjBuilder b;
                 b.append("address", *servers.begin());
                 return b.obj();
             }},
            {"getTagInfo", [this](const bson::BSONObj& p, int64_t, const net::NetConnectionPtr&) {
                 std::lock_guard<std::mutex> lock(m_mutex);
                 bson::BSONObjBuilder b;
                 {
                     bson::BSONArrayBuilder servers = b.subarrayStart("servers");
                     for (const auto& s : m_registry[p["tag"].String()]) servers.append(s);
                 }
                 {
                     bson::BSONArrayBuilder tags = b.subarrayStart("tags");
                     tags.append("region").append("sh").append("tag").append(p["tag"].String());
                 }
                 return b.obj();
             }},
        });
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }

    std::unique_ptr<TestServer> server;

private:
    static bson::BSONObj success(bool ok) {
        bson::BSONObjBuilder b;
        b.append("success", ok);
        return b.obj();
    }
    std::mutex m_mutex;
    std::map<std::string, std::set<std::string>> m_registry;
};

}  // namespace rpctest
