// Server messages: texts for the user about one of its projects, kept per project and user name
// in the trade-data store and pushed to every connection of the user as "serviceMsg".
#include <mutex>

#include "records/ClientProtocol.h"
#include "records/FieldIO.h"
#include "sessions/TradeUser.h"
#include "store/PersistService.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// Sessions of one user name under other client ids append to the same key on their own threads:
// the read, append and write of a list is one step.
std::mutex s_serverMsgMutex;

constexpr std::int64_t kChinaOffset = 8 * 3600;

std::string serverMsgKey(const std::string& project, const std::string& user) {
    return "servermsg;" + project + ";" + user;
}

// The stored list, oldest first; a missing key or array is an empty list.
std::vector<CFtServerMsg> readServerMsgs(const std::string& key) {
    const bson::BSONObj stored = CPersistService::instance()->get(key, STORE_TRADE_DATA);
    std::vector<CFtServerMsg> list;
    if (stored["content"].type() != bson::Array) return list;
    // A damaged element ends the list there: what was read before it is kept.
    utils::readField(stored, "content", list);
    return list;
}

// The calendar day (UTC+8) of seconds since 1970.
std::int64_t chinaDay(std::int64_t seconds) {
    const std::int64_t shifted = seconds + kChinaOffset;
    return shifted >= 0 ? shifted / 86400 : (shifted - 86399) / 86400;
}

}  // namespace

void CFtTradeUser::do_sendServerMsg(const std::string& project, const std::string& text) {
    logFunc("zaduviriv::CFtTradeUser::do_sendServerMsg");
    if (!m_pRpcServer || !m_pProxyManager) return;
    CFtServerMsg message;
    message.msgLevel = 2;
    message.msgTime = static_cast<int>(now());
    message.projectName = project;
    message.msgContent = text;

    const std::string key = serverMsgKey(project, userName());
    {
        std::lock_guard<std::mutex> lock(s_serverMsgMutex);
        std::vector<CFtServerMsg> list = readServerMsgs(key);
        list.push_back(message);
        bson::BSONObjBuilder b;
        utils::writeField(b, "content", list);
        CPersistService::instance()->put(key, STORE_TRADE_DATA, b.obj());
    }

    bson::BSONObjBuilder params;
    utils::writeField(params, "msg", message);
    const bson::BSONObj notification = params.obj();
    forEachConnection([&](const net::NetConnectionPtr& c) { net::RPCServer::sendNotification("serviceMsg", notification, c); });
}

bool CFtTradeUser::queryServerMsg(std::string projectName, std::vector<CFtServerMsg>& content, int64_t,
                                  const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryServerMsg");
    // The day is the China day whatever the machine's zone; msgTime stays UTC seconds.
    const std::int64_t today = chinaDay(now());
    for (CFtServerMsg& message : readServerMsgs(serverMsgKey(projectName, userName())))
        if (chinaDay(message.msgTime) == today) content.push_back(std::move(message));
    return true;
}

}  // namespace zaduviriv
