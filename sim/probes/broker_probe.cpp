// broker_probe <broker host:port> <account file>: logs the file's account in through the broker
// host as the trader client does ("login", then "subscribe" without waiting, then "queryAccount")
// and prints the login reply, the account and any push as JSON lines, passwords masked. Exit 0 when
// the login succeeded and the account was read, 1 when not, 2 on bad arguments or a bad file.
#include <chrono>
#include <future>

#include "ProbeKit.h"
#include "mdquoter/utils/Configuration.h"

namespace {

int usage() {
    std::fprintf(stderr, "Usage: broker_probe <broker host:port> <account file>\n");
    return 2;
}

// The broker envelope: "encryption" 0, then the content with "func" first.
bson::BSONObj envelope(const char* func, const bson::BSONObj& fields = bson::BSONObj()) {
    bson::BSONObjBuilder content;
    content.append("func", func);
    content.appendElements(fields);
    bson::BSONObjBuilder b;
    b.append("encryption", 0);
    b.append("content", content.obj());
    return b.obj();
}

}  // namespace

int main(int argc, char** argv) {
    probe::Address address;
    if (argc != 3 || !address.parse(argv[1])) return usage();

    utils::Configuration file;
    const std::string s = "account";
    if (!file.load(argv[2]) || file.getString(s, "userName").empty()) {
        std::fprintf(stderr, "%s: cannot read [account] userName\n", argv[2]);
        return 2;
    }
    bson::BSONObjBuilder login;
    login.append("platformId", file.getInt(s, "platformId", 0));
    login.append("brokerId", file.getInt(s, "brokerId", 0));
    login.append("accountType", file.getInt(s, "accountType", 0));
    login.append("userName", file.getString(s, "userName"));
    login.append("password", file.getString(s, "password"));
    login.appendArray("addresses", bson::BSONObj());
    login.append("extra_info", "");

    probe::Client client(address);
    int rc = 1;
    try {
        bson::BSONObj result;
        client.rpc->call("connect", bson::BSONObj(), result);
        // Like the trader client: "subscribe" right after "login" on the same connection, unwaited.
        auto answered = std::make_shared<std::promise<bson::BSONObj>>();
        client.rpc->callAsync("request", envelope("login", login.obj()),
                              [answered](const bson::BSONObj& r, const bson::BSONObj& e, bool) {
                                  answered->set_value(e.isEmpty() ? r : e);
                              });
        client.rpc->post("request", envelope("subscribe"), [](const bson::BSONObj& r, const bson::BSONObj& e, bool) {
            if (e.isEmpty()) probe::printLine("push", r);
        });
        std::future<bson::BSONObj> reply = answered->get_future();
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("no login reply within 30 s");
        const bson::BSONObj loginReply = reply.get();
        probe::printLine("login", loginReply);
        if (loginReply["success"].boolean()) {
            client.rpc->call("request", envelope("queryAccount"), result);
            const bool read = result["content"].isABSONObj();
            probe::printLine("account", read ? result["content"].Obj() : result);
            rc = read ? 0 : 1;
        }
    } catch (const bson::BSONObj& error) {
        std::fprintf(stderr, "%s\n", utils::bsonToJson(error).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return rc;
}
