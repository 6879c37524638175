// Public header of kr_mdapi.
// In-process market-data fronts that tests script: each one, registered under a front address,
// accepts, refuses or ignores the API objects that connect to it, answers logins, records what
// they ask, and pushes ticks, disconnects and errors to them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mdapi/MdApi.h"

namespace mdapi {

class Session;

class ScriptedFront : public std::enable_shared_from_this<ScriptedFront> {
public:
    enum class Mode { Accept, Refuse, Silent };

    struct Login {
        std::string brokerId;
        std::string userId;
        std::string password;
    };

    // Registers a front under the address ("tcp://host:port" as the API is given it); it leaves
    // the registry when the last owner lets go.
    static std::shared_ptr<ScriptedFront> open(const std::string& address);
    // CreateFtdcMdApi gives null while this is set.
    static void setCreateFails(bool fails);
    ~ScriptedFront();

    const std::string& address() const { return m_address; }
    void setMode(Mode mode);
    Mode mode() const;
    // The answer to the next logins: an error, or success in that many responses (the last one
    // flagged last).
    void setLoginError(int errorId, const std::string& message);
    void setLoginParts(int parts);

    // Connection attempts of API objects so far, and the API objects now connected.
    int attempts() const;
    size_t connectedCount() const;
    std::vector<Login> logins() const;
    // Every request in order: "+code" a subscription, "-code" an unsubscription.
    std::vector<std::string> requests() const;

    // To every connected API object (on its own callback thread).
    void pushTick(const CThostFtdcDepthMarketDataField& tick);
    // Drops every connection with the reason; the API objects retry after their pause.
    void disconnect(int reason);
    void raiseError(int errorId, const std::string& message);
    void heartBeatWarning(int seconds);

    // Used by the API objects.
    static std::shared_ptr<ScriptedFront> find(const std::string& address);
    // An attempt: true when the front accepts the session now.
    bool connect(const std::shared_ptr<Session>& session);
    void login(const std::shared_ptr<Session>& session, const CThostFtdcReqUserLoginField& field, int requestId);
    void request(char sign, const std::string& code);
    void detach(const Session* session);

private:
    explicit ScriptedFront(const std::string& address) : m_address(address) {}
    std::vector<std::shared_ptr<Session>> sessions() const;

    const std::string m_address;
    mutable std::mutex m_mutex;
    Mode m_mode = Mode::Accept;
    int m_loginError = 0;
    std::string m_loginMessage;
    int m_loginParts = 1;
    int m_attempts = 0;
    std::vector<std::weak_ptr<Session>> m_sessions;
    std::vector<Login> m_logins;
    std::vector<std::string> m_requests;
};

}  // namespace mdapi
