// Public header of krframework.
// Client stub of the name service, a registry of server addresses by tag: servers register under
// a tag, clients ask for the address behind one. Every call goes through the stub's RPC client;
// without one the stub does nothing (blocking forms leave their outputs, asynchronous forms never
// call back).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/RPCClient.h"

namespace net {

class rpc_NameService_client {
public:
    using ConnectCallback = std::function<void(const bson::BSONObj& error)>;
    using SuccessCallback = std::function<void(bool success, const bson::BSONObj& error)>;
    using AddressCallback = std::function<void(const std::string& address, const bson::BSONObj& error)>;
    using TagInfoCallback = std::function<void(const std::vector<std::string>& servers,
                                               const std::map<std::string, std::string>& tags,
                                               const bson::BSONObj& error)>;

    rpc_NameService_client() = default;
    explicit rpc_NameService_client(RPCClientPtr client) : m_client(std::move(client)) {}
    virtual ~rpc_NameService_client();

    // The RPC client's four call forms.
    virtual void call(const std::string& func, const bson::BSONObj& params, bson::BSONObj& result);
    virtual void callAsync(const std::string& func, const bson::BSONObj& params, ResultCallback callback);
    virtual void callStream(const std::string& func, const bson::BSONObj& params, bson::BSONObj& result,
                            int64_t& seq);
    virtual int64_t post(const std::string& func, const bson::BSONObj& params, ResultCallback callback);

    // Blocking forms: the error document of a failed call goes to *error (when given) and the other
    // outputs stay as they were; a success clears *error.
    virtual void connect(bson::BSONObj* error);
    // Every later connect outcome reaches the callback with its error document (empty when up).
    virtual void connectAsync(ConnectCallback callback);
    virtual void disconnect(bool& success, bson::BSONObj* error);
    virtual void disconnectAsync(SuccessCallback callback);
    virtual void registerServer(const std::string& tag, const std::string& address, bool& success,
                                bson::BSONObj* error);
    virtual void registerServerAsync(const std::string& tag, const std::string& address, SuccessCallback callback);
    virtual void unregisterServer(const std::string& tag, const std::string& address, bool& success,
                                  bson::BSONObj* error);
    virtual void unregisterServerAsync(const std::string& tag, const std::string& address, SuccessCallback callback);
    virtual void requestServer(const std::string& tag, std::string& address, bson::BSONObj* error);
    virtual void requestServerAsync(const std::string& tag, AddressCallback callback);
    virtual void getTagInfo(const std::string& tag, std::vector<std::string>& servers,
                            std::map<std::string, std::string>& tags, bson::BSONObj* error);
    virtual void getTagInfoAsync(const std::string& tag, TagInfoCallback callback);

    // Reply handlers. They touch no stub state, so a reply may arrive after the stub is gone.
    static void onConnectReply(const bson::BSONObj& error, const ConnectCallback& callback);
    // success = the reply's bool "success" when the error is empty and the field is there, else false.
    static void onSuccessReply(const bson::BSONObj& reply, const bson::BSONObj& error,
                               const SuccessCallback& callback);
    // address = the reply's string "address" when the error is empty and the field is there.
    static void onRequestServerReply(const bson::BSONObj& reply, const bson::BSONObj& error,
                                     const AddressCallback& callback);
    // servers from "servers", tags from "tags" (key, value, ...) when the error is empty.
    static void onGetTagInfoReply(const bson::BSONObj& reply, const bson::BSONObj& error,
                                  const TagInfoCallback& callback);

    RPCClientPtr client() const;
    void setClient(RPCClientPtr client);

private:
    // Runs one blocking call: true with the reply, or false with *error set (when given).
    bool blockingCall(const std::string& func, const bson::BSONObj& params, bson::BSONObj& reply,
                      bson::BSONObj* error);

    mutable std::mutex m_clientMutex;
    RPCClientPtr m_client;
};

}  // namespace net
