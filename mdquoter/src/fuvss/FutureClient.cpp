/*
 * Keeps a session with a futures front going and hands its ticks to a handler. start makes the API
 * object and arms the connect timer, the connect callback logs in and cancels that timer, and a
 * successful login requests the counted instruments. A time-out, a disconnect or an error response
 * leads to rebuild, which stops and starts again on the next front address. The subscription
 * counts live in the client rather than in the API object, so they survive this. One recursive
 * lock guards the session state, while ticks and the owner's login and disconnect notices are
 * delivered outside it.
 */
#include "fuvss/FutureClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "QuoterLog.h"
#include "fuvss/QuoteMessages.h"
#include "platform/FileLock.h"
#include "utils/PathUtils.h"

namespace mdquoter {
namespace fuvss {

namespace {

// Every API object of the process gets a flow folder of its own.
std::atomic<int> s_flowCounter{0};

// The release count is shared by all clients of the process. stop takes this lock while holding
// m_lock, so code holding this one must not ask for m_lock.
std::mutex s_releaseLock;
std::condition_variable s_releaseDone;
int s_pendingReleases = 0;

const char* const kNotInited = "USER api not inited.";

template <size_t N>
void fill(char (&to)[N], const std::string& from) {
    // Zeroing first and copying at most N - 1 bytes leaves a terminating zero in every case: 12
    // characters into an 11-byte field keep the first 10.
    std::memset(to, 0, N);
    std::memcpy(to, from.data(), std::min(from.size(), N - 1));
}

// The bytes are read as unsigned: as a signed char, 0xE4 would be -28, fall below 0x20 and get
// every name with non-ASCII letters refused.
bool hasPathOrControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return true;
    return false;
}

// Outside text in a log line: control characters shown as '?'.
std::string printable(const std::string& text) {
    // A newline in a refused name would otherwise break the log entry in two.
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

const char* reasonText(int reason) {
    switch (reason) {
        case 0x1001: return "Failed to read from future server";
        case 0x1002: return "Failed to write to future server";
        case 0x2001: return "Failed to receive heartbeat message from future server";
        case 0x2002: return "Failed to send heartbeat message to future server";
        case 0x2003: return "Wrong message received";
        default: return "unknown error";
    }
}

}  // namespace

ClientOwner::~ClientOwner() = default;

// Nothing is contacted until start. The configuration must not be null, since createApi uses it
// unchecked, and the io_context must outlive the timer.
FutureClient::FutureClient(boost::asio::io_context& control, const log4cxx::LoggerPtr& logger,
                           const std::shared_ptr<utils::Configuration>& configuration, const ClientTimings& timings)
    : m_configuration(configuration), m_logger(logger), m_timer(control), m_timings(timings) {}

FutureClient::~FutureClient() = default;

void FutureClient::setDataHandler(DataHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // An empty handler is stored as null, and ticks are then dropped. A tick already being
    // delivered holds its own reference, so the previous handler can still be running after this
    // returns.
    m_dataHandler = handler ? std::make_shared<const DataHandler>(std::move(handler)) : nullptr;
}

void FutureClient::setOwner(const std::weak_ptr<ClientOwner>& owner) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Held weakly, so client and owner do not keep each other alive; each use has to cope with an
    // owner that is gone.
    m_owner = owner;
}

void FutureClient::setConnInfo(const CTPConnInfo& account) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Does not touch a running session: the new account counts from the next createApi or login.
    m_connInfo = account;
}

CTPConnInfo FutureClient::connInfo() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_connInfo;
}

bool FutureClient::isLoggedIn() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_loggedIn;
}

bool FutureClient::isStarted() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_started;
}

std::map<std::string, int> FutureClient::counts() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_counts;
}

// Reads the account without locking, relying on start to hold the lock. The limits are inclusive:
// a broker id of 10 bytes passes and one of 11 is refused, where fill would silently cut it and
// log in under another id.
std::string FutureClient::refusal() const {
    // The login record holds 10, 15 and 40 bytes; broker id and name also name the flow folder.
    if (m_connInfo.brokerId.size() > 10) return "broker id longer than 10 bytes";
    if (m_connInfo.investorId.size() > 15) return "user id longer than 15 bytes";
    if (m_connInfo.password.size() > 40) return "password longer than 40 bytes";
    // With separators refused, both values stay within one component of the flow path.
    if (hasPathOrControlCharacter(m_connInfo.brokerId) || hasPathOrControlCharacter(m_connInfo.name))
        return "broker id or name holds '/', '\\' or a control character";
    return std::string();
}

void FutureClient::start() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    MDQ_DEBUG(m_logger, std::string("Future client start."));
    if (m_started) return;
    const std::string refused = refusal();
    if (!refused.empty()) {
        MDQ_ERROR(m_logger, (boost::format("refused future account, vendor: %s, broker_id: %s, user_id: %s: %s") %
                             printable(m_connInfo.name) % printable(m_connInfo.brokerId) %
                             printable(m_connInfo.investorId) % refused).str());
        // No timer is armed, so a refused account is not retried until someone calls start again.
        return;
    }
    // The lock stays held until the timer is armed. A connect callback that arrives during Init
    // therefore waits and then cancels that timer; otherwise the timer could be armed after the
    // connect and tear down a working session.
    createApi();
    // Set even if createApi gave up and left m_api null; the timer below then brings the next
    // attempt, after 30 seconds by default.
    m_started = true;
    m_timer.cancel();
    m_timer.expires_after(m_timings.connectTimeout);
    // The pending wait owns a reference, so the client lives until the timer fires or is
    // cancelled. It must itself be held by a shared_ptr, or shared_from_this throws.
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->onTimer(ec); });
}

void FutureClient::createApi() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::string appData = utils::getAppDataFolder();
    if (appData.empty()) {
        MDQ_ERROR(m_logger, std::string("no application data folder: the market data API cannot be made"));
        return;
    }
    // On a fresh machine the folder of the lock file does not exist yet.
    const std::string base = appData + "/DuDizirArevov/";
    std::error_code ec;
    // The error_code form does not throw. A failure is not checked here but shows up when the lock
    // file cannot be opened.
    std::filesystem::create_directories(base, ec);
    // With cache folder "md", broker "B1", name "X" and two earlier calls in this process, the
    // path ends in md/B1_X_2/. A rebuild takes a new number too.
    const std::string flow = base + m_configuration->getString("fuvss", "l1_data_cache_dir") + "/" +
                             m_connInfo.brokerId + "_" + m_connInfo.name + "_" + std::to_string(s_flowCounter++) + "/";
    MDQ_DEBUG(m_logger, (boost::format("Data path : %s") % flow).str());

    const std::string lockPath = base + "sfit.lock";
    const int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        MDQ_ERROR(m_logger, (boost::format("cannot open lock file %s: %s") % lockPath % std::strerror(errno)).str());
        return;
    }
    platform::lockWholeFile(fd, true);
    // The counter starts at 0 in each process, so a folder left by an earlier run can turn up here
    // and is simply used again.
    if (std::filesystem::is_directory(flow, ec)) {
        MDQ_DEBUG(m_logger, (boost::format("Directory already exists : %s") % flow).str());
    } else if (std::filesystem::create_directories(flow, ec), ec) {
        MDQ_ERROR(m_logger, (boost::format("Failed to create directory : %s") % flow).str());
    } else {
        MDQ_DEBUG(m_logger, (boost::format("Create directory : %s") % flow).str());
    }
    platform::unlockWholeFile(fd);
    ::close(fd);

    if (m_api == nullptr) m_api = CThostFtdcMdApi::CreateFtdcMdApi(flow.c_str(), false);
    if (m_api == nullptr) {
        MDQ_ERROR(m_logger, (boost::format("cannot create market data API [%s]") % m_connInfo.name).str());
        return;
    }
    // The callback object has to be registered before Init, which starts the connection and with
    // it the callbacks.
    m_api->RegisterSpi(this);
    std::string front;
    if (!m_connInfo.addrs.empty()) {
        // The index starts at -1, so the first attempt takes address 0. With three addresses the
        // attempts go 0, 1, 2 and then 0 again, because rebuild does not reset the index.
        ++m_frontIndex;
        front = m_connInfo.addrs[static_cast<size_t>(m_frontIndex) % m_connInfo.addrs.size()];
        if (front.compare(0, 6, "tcp://") != 0) front = "tcp://" + front;
    }
    // The API wants a writable char pointer. For an account without addresses this points at the
    // terminating zero of an empty string.
    m_api->RegisterFront(&front[0]);
    m_api->Init();
    MDQ_INFO(m_logger, (boost::format("connecting to future server [%s|%s]") % m_connInfo.name % front).str());
}

void FutureClient::onTimer(const boost::system::error_code& ec) {
    // stop and OnFrontConnected cancel the timer, which ends the wait with this code. Without the
    // check a stopped client would start itself again.
    if (ec == boost::asio::error::operation_aborted) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    MDQ_INFO(m_logger, std::string("connecting to future server timeout "));
    rebuild("mdquoter::fuvss::FutureClient::onTimer");
}

// Callers hold m_lock, so no other thread gets in between the two steps. stop has to come first:
// it clears m_started, and start returns at once while that is set.
void FutureClient::rebuild(const char* function) {
    stop();
    MDQ_DEBUG(m_logger, (boost::format("%s : about to start.") % function).str());
    start();
}

void FutureClient::stop() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_api != nullptr) {
        CThostFtdcMdApi* old = m_api;
        // Detached before the release, so the old object stops reporting to a client that may
        // already be working with its successor.
        old->RegisterSpi(nullptr);
        {
            std::lock_guard<std::mutex> count(s_releaseLock);
            // Counted before the thread exists, so a waitForReleases right after stop cannot miss
            // it.
            ++s_pendingReleases;
        }
        // The caller may be one of the old object's own callback threads, where Release must not run.
        std::thread([self = shared_from_this(), old]() mutable {
            self->releaseApi(old);
            // Counted as done only once the client is let go: it may be the last owner.
            self.reset();
            std::lock_guard<std::mutex> count(s_releaseLock);
            --s_pendingReleases;
            // Notified under the lock: a waiter cannot return, and let the process end, before
            // this call is through.
            s_releaseDone.notify_all();
        }).detach();
        m_api = nullptr;
    }
    // Also without an API object: a client whose API could not be made tries again at the next
    // time-out instead of staying idle.
    m_started = false;
    // The timer object is not made for use by several threads at once; start, stop and the connect
    // callback all touch it under m_lock.
    m_timer.cancel();
}

void FutureClient::releaseApi(CThostFtdcMdApi* api) { api->Release(); }

int FutureClient::pendingReleases() {
    std::lock_guard<std::mutex> count(s_releaseLock);
    return s_pendingReleases;
}

bool FutureClient::waitForReleases(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> count(s_releaseLock);
    // Returns the condition's value when the wait ends, so it is true at once if nothing is
    // pending. The count covers all clients, not just one.
    return s_releaseDone.wait_for(count, limit, [] { return s_pendingReleases == 0; });
}

void FutureClient::OnFrontConnected() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    MDQ_INFO(m_logger, (boost::format(">>> connected to future server [%s]") % m_connInfo.name).str());
    CThostFtdcReqUserLoginField login;
    std::memset(&login, 0, sizeof login);
    fill(login.BrokerID, m_connInfo.brokerId);
    fill(login.UserID, m_connInfo.investorId);
    fill(login.Password, m_connInfo.password);
    if (m_api != nullptr) {
        // Each login uses request id 1; OnRspUserLogin does not look at the id.
        m_api->ReqUserLogin(&login, 1);
        MDQ_INFO(m_logger, (boost::format("loging future server [%s], broker_id: %s, user_id: %s") % m_connInfo.name %
                            m_connInfo.brokerId % m_connInfo.investorId).str());
    } else {
        MDQ_ERROR(m_logger, std::string(kNotInited));
    }
    std::memset(&login, 0, sizeof login);
    // The timer covers connecting only. From here on a rebuild comes from a disconnect or an error
    // response.
    m_timer.cancel();
}

void FutureClient::OnFrontDisconnected(int nReason) {
    std::shared_ptr<ClientOwner> owner;
    CTPConnInfo account;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Cleared before the owner is told, so subscriptions it makes in reply are counted and not
        // sent to the lost connection.
        m_loggedIn = false;
        MDQ_INFO(m_logger, (boost::format(">>> disconnected to future server [%s], %s, auto reconnecting...") %
                            m_connInfo.name % reasonText(nReason)).str());
        owner = m_owner.lock();
        account = m_connInfo;
    }
    // Called without m_lock: an owner that takes a lock of its own could otherwise deadlock with a
    // thread that holds that lock and is calling this client.
    if (owner) owner->onClientDisconnected(account);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    rebuild("mdquoter::fuvss::FutureClient::OnFrontDisconnected");
}

void FutureClient::OnHeartBeatWarning(int nTimeLapse) {
    MDQ_INFO(m_logger, (boost::format("No HeartBeat For %1% sec") % nTimeLapse).str());
}

void FutureClient::OnRspUserLogin(CThostFtdcRspUserLoginField*, CThostFtdcRspInfoField* pRspInfo, int, bool bIsLast) {
    std::shared_ptr<ClientOwner> owner;
    CTPConnInfo account;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        owner = m_owner.lock();
        account = m_connInfo;
        // A missing pRspInfo counts as success, like ErrorID 0. A refused login is only logged: no
        // rebuild, and no notice to the owner.
        if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
            MDQ_INFO(m_logger, (boost::format("login failed, err_id: %d, err_msg: %s, vendor: %s, broker_id: %s, user_id: %s") %
                                pRspInfo->ErrorID % fieldText(pRspInfo->ErrorMsg) % m_connInfo.name %
                                m_connInfo.brokerId % m_connInfo.investorId).str());
            return;
        }
        if (bIsLast) {
            // Set before the calls below, since subscribe sends requests only while this flag is
            // set.
            m_loggedIn = true;
            MDQ_INFO(m_logger, (boost::format(">>> login succeed, vendor: %s, broker_id: %s, user_id: %s") %
                                m_connInfo.name % m_connInfo.brokerId % m_connInfo.investorId).str());
            // The owner is asked while m_lock is held, so getSubscribedStocks must not wait for a
            // thread that needs this client.
            const std::set<std::string> stocks = owner ? owner->getSubscribedStocks() : std::set<std::string>();
            subscribe(std::vector<std::string>(stocks.begin(), stocks.end()));
            // subscribe sends nothing for codes that already have a count, so those collected
            // before this login are requested here.
            subscribeCached();
        }
    }
    if (owner) owner->onClientLoggedIn(account);
}

void FutureClient::OnRspUserLogout(CThostFtdcUserLogoutField*, CThostFtdcRspInfoField*, int, bool) {}

void FutureClient::OnRspError(CThostFtdcRspInfoField* pRspInfo, int, bool) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (pRspInfo == nullptr) {
        MDQ_ERROR(m_logger, std::string("unknown error response from recv"));
        return;
    }
    // Logged before the rebuild, because pRspInfo belongs to the API object that is about to be
    // given up.
    MDQ_ERROR(m_logger, (boost::format("error response from recv, err_id: %d, err_msg: %s") % pRspInfo->ErrorID %
                         fieldText(pRspInfo->ErrorMsg)).str());
    rebuild("mdquoter::fuvss::FutureClient::OnRspError");
}

// Counts users per instrument and sends a request for the first one only. Two subscribes of "X1"
// make one request and a count of 2; the first unsubscribe lowers it to 1 silently, the second
// erases it and tells the front. A code listed twice in one call counts twice.
void FutureClient::subscribe(const std::vector<std::string>& codes) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const std::string& code : codes) {
        auto it = m_counts.find(code);
        if (it != m_counts.end()) {
            ++it->second;
            continue;
        }
        m_counts[code] = 1;
        if (m_loggedIn)
            SubscribeMarketData(code);
        else
            MDQ_INFO(m_logger, (boost::format("cache subscribe req, connection with [%s] not established, contract: %s") %
                                m_connInfo.name % code).str());
    }
}

void FutureClient::SubscribeMarketData(const std::string& code) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_api == nullptr) {
        MDQ_ERROR(m_logger, std::string(kNotInited));
        return;
    }
    // The API takes an array of writable char pointers, hence the copy. A result of 0 means only
    // that the request went out; the front's answer arrives in OnRspSubMarketData.
    std::string id = code;
    char* ids[] = {&id[0]};
    const int r = m_api->SubscribeMarketData(ids, 1);
    MDQ_INFO(m_logger, (boost::format("request subscribe %s, vendor: %s, contract: %s.") % (r == 0 ? "success" : "failed") %
                        m_connInfo.name % code).str());
}

void FutureClient::subscribeCached() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_counts.empty()) return;
    MDQ_INFO(m_logger, (boost::format("subscribe cached request to vendor %s, cnt: %d") % m_connInfo.name %
                        m_counts.size()).str());
    // One request per instrument, whatever its count.
    for (const auto& entry : m_counts) SubscribeMarketData(entry.first);
}

void FutureClient::unsubscribe(const std::vector<std::string>& codes) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const std::string& code : codes) {
        auto it = m_counts.find(code);
        // Codes without a count are skipped, so no count can drop below zero.
        if (it == m_counts.end()) continue;
        if (--it->second >= 1) continue;
        m_counts.erase(it);
        // Erasing the entry is enough here: the next login requests only what is still counted.
        if (!m_loggedIn) {
            MDQ_INFO(m_logger, (boost::format("ignore unsubscribe request for disconnected, vendor: %s, contract: %s") %
                                m_connInfo.name % code).str());
        } else if (m_api == nullptr) {
            MDQ_ERROR(m_logger, std::string(kNotInited));
        } else {
            std::string id = code;
            char* ids[] = {&id[0]};
            const int r = m_api->UnSubscribeMarketData(ids, 1);
            MDQ_INFO(m_logger, (boost::format("request unsubscribe %s, vendor: %s, contract: %s") %
                                (r == 0 ? "success" : "failed") % m_connInfo.name % code).str());
        }
    }
}

// Only logs the answer. A failed subscription keeps its count and is therefore requested again
// after the next login.
void FutureClient::onSubscribeResponse(bool subscribe, CThostFtdcSpecificInstrumentField* instrument,
                                       CThostFtdcRspInfoField* info) {
    const char* what = subscribe ? "subscribe" : "unsubscribe";
    if (instrument == nullptr) {
        MDQ_INFO(m_logger, (boost::format("null pointer of result from %s") %
                            (subscribe ? "OnRspSubMarketData" : "OnRspUnSubMarketData")).str());
        return;
    }
    const std::string name = connInfo().name;
    if (info != nullptr && info->ErrorID != 0)
        MDQ_INFO(m_logger, (boost::format("%s failed, err_id: %d, err_msg: %s, vendor: %s, contract: %s") % what %
                            info->ErrorID % fieldText(info->ErrorMsg) % name % fieldText(instrument->InstrumentID)).str());
    else
        MDQ_INFO(m_logger, (boost::format("%s succeed, vendor: %s, contract: %s") % what % name %
                            fieldText(instrument->InstrumentID)).str());
}

void FutureClient::OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                      CThostFtdcRspInfoField* pRspInfo, int, bool) {
    onSubscribeResponse(true, pSpecificInstrument, pRspInfo);
}

void FutureClient::OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                        CThostFtdcRspInfoField* pRspInfo, int, bool) {
    onSubscribeResponse(false, pSpecificInstrument, pRspInfo);
}

void FutureClient::OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) {
    if (pDepthMarketData == nullptr) return;
    const CThostFtdcDepthMarketDataField& t = *pDepthMarketData;
    MDQ_INFO(m_logger, (boost::format("OnRtnDepthMarketData - %1% %2% %3% %4% %5%") % connInfo().name % t.LastPrice %
                        fieldText(t.UpdateTime) % t.UpdateMillisec % fieldText(t.InstrumentID)).str());
    std::shared_ptr<const DataHandler> handler;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Copying the pointer keeps the function alive after the lock is released, so a slow
        // handler does not hold up subscribe, stop or the timer.
        handler = m_dataHandler;
    }
    if (handler) (*handler)(t);
}

}  // namespace fuvss
}  // namespace mdquoter
