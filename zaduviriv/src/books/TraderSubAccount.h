// Public header of trading.
// The book of one account of a trader client (the main account under the empty sub-account name,
// or one of its sub-accounts): its instrument books, the tags that tell which orders and deals are
// its own, its funds record, trade rules and stop loss, its store records and its signals.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "books/AccountDynamics.h"
#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/OrderKeys.h"
#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "records/TradeRecords.h"
#include "store/EncodedEntries.h"

namespace zaduviriv {

class CTradeRuler;
class CTraderClient;
class CTraderInitData;
class CTraderInstrumentRef;
class CTraderStopLoss;
class Task;
struct TraderTestAccess;

// An element of a saved array of tags, as the store keeps it: the document {"v": element}.
template <class V>
struct CSavedElement {
    V value;
    void toBson(bson::BSONObjBuilder& b) const { utils::writeField(b, "v", value); }
    bool operator==(const CSavedElement& other) const { return value == other.value; }
};

// Every field of a tag: a tag that learns its exchange id is another entry.
struct OrderTagHash {
    std::size_t operator()(const OrderTag& tag) const {
        std::size_t h = std::hash<std::string>()(tag.orderSysId);
        for (const int part : {tag.frontId, tag.sessionId, tag.orderRef, tag.requestId})
            h = h * 1000003u ^ static_cast<std::size_t>(static_cast<unsigned>(part));
        return h;
    }
};

// Always held by a shared pointer. No lock of its own: the client serialises every call (its own
// thread, or its recursive lock for calls from other threads).
class CTraderSubAccount : public std::enable_shared_from_this<CTraderSubAccount> {
public:
    using InstrumentRefMap = std::map<std::string, std::shared_ptr<CTraderInstrumentRef>>;

    // Keeps the configuration, the identity and the client; an empty ruler and stop loss; the
    // funds record of the identity with its amounts cleared; a sub-account's investor takes the
    // alias and the open date.
    CTraderSubAccount(const CFtAccountConfig& config, const CAccountInfo& info,
                      const std::shared_ptr<CTraderClient>& client);
    ~CTraderSubAccount();

    // ---- Lifecycle and store.
    void load();
    void updateConfig(const CFtAccountConfig& config);
    bool setEnabled(bool enabled);
    void init(const std::shared_ptr<CTraderInitData>& initData);
    void setInvestor(const InverstorDetail& investor);
    void systemClear();
    void save();
    void saveTasks();
    // Marks a task as changed for the next task save; every change of a task must mark it, or the
    // save keeps its old copy (builds with assertions stop there).
    void markTaskChanged(const CFtTaskDetail* task);
    // Lets go of the instrument books (their tasks closed) and the trade rules, which hold the
    // book and the client: the client's shutdown breaks these ties so both can be freed.
    void release();
    std::string getInfoKey() const;
    std::string getTaskKey() const;

    // ---- Instrument books and tasks.
    // Finds or creates the instrument's book; empty when the client does not know the instrument.
    std::shared_ptr<CTraderInstrumentRef> getInstrumentRef(const std::string& instrument);
    void subscribeQuotes();
    // Created in the instrument's book, not started; empty without a book.
    std::shared_ptr<Task> createOrderTask(const std::shared_ptr<CFtTaskDetail>& task);
    bool updateTask(const CFtTaskOpRecord& record, int taskId);
    bool removeTask(int taskId);
    // Replaces the whole task record.
    void updateOrderTask(CFtTaskDetail task);
    int withdrawlAllTask(const std::string& user, const std::string& reason);
    void onTaskChanged(const std::shared_ptr<CFtTaskDetail>& task);
    void setUserOnline(const std::string& user, bool online);

    // ---- Records of all instrument books, book after book in instrument-id order (the records
    // themselves; the client copies them).
    std::vector<std::shared_ptr<CFtTaskDetail>> getTasks();
    std::vector<std::shared_ptr<CFtOrderDetail>> getOrders();
    std::vector<std::shared_ptr<CFtDealDetail>> getDeals();
    std::vector<std::shared_ptr<CFtDealStatics>> getDealStatics();
    std::vector<std::shared_ptr<CFtPositionDetail>> getPositions();
    std::vector<std::shared_ptr<CFtPositionStatics>> getPositionStatics();
    std::vector<std::shared_ptr<CTraderInstrumentRef>> getProductInstrumentRefs(const std::string& productId);
    // The funds record itself (not a copy).
    std::shared_ptr<CFtAccountDetail> getAccountDetail() const;
    CAccountInfo getAccountInfo() const;

    // ---- Read by the client.
    bool isEnabled() const { return m_config.m_bEnable; }
    const InverstorDetail& getInvestor() const { return m_investor; }
    const InstrumentRefMap& getInstrumentRefs() const { return m_instrumentRefs; }
    const CFtAccountConfig& getConfig() const { return m_config; }
    const std::shared_ptr<CTraderClient>& getClient() const { return m_client; }

    // ---- Changes of an instrument book, forwarded to the client's signals (the first three ask
    // the ruler first and send its texts as messages).
    void emitOrder(const std::shared_ptr<CFtOrderDetail>& order);
    void emitDeal(const std::shared_ptr<CFtDealDetail>& deal);
    void emitDealStatics(const std::shared_ptr<CFtDealStatics>& statics);
    void emitPosition(const std::shared_ptr<CFtPositionDetail>& position);
    void emitPositionStatics(const std::shared_ptr<CFtPositionStatics>& statics);

    // ---- Orders and deals of the account.
    void initPositions(const std::vector<PositionDetail>& positions);
    void initOrders(const std::vector<OrderDetail>& orders);
    void initDeals(const std::vector<DealDetail>& pushedDeals, const std::vector<DealDetail>& dayDeals);
    void onOrder(const OrderDetail& order);
    void onOrderInsertError(const ErrorResponse& error, const OrderTag& tag);
    void onOrderActionError(const ErrorResponse& error, const OrderTag& tag);
    // True when the deal was booked as this account's own.
    bool onDeal(const DealDetail& deal);
    // The volume closed.
    int onForceCloseDeal(const DealDetail& deal);
    void addOrderTag(const OrderTag& tag);
    // The volume moved; the client passes an empty source list.
    int adjustPosition(const CFtPositionAdjust& adjust, const std::vector<std::shared_ptr<CFtPositionDetail>>& source);
    // True when the book's positions agree with the broker's.
    bool reconcilePositions(const std::vector<PositionDetail>& positions);

    // ---- Pre-order checks and orderable volume.
    // groupType by reference; may cut the parameter's volume; the refusal or cut text in text.
    bool checkOrder(int& groupType, CFtPlaceOrderParam& param, std::string& text, bool noParent);
    bool checkOrderVolume(std::string& text, CFtPlaceOrderParam& param);
    bool checkRules(const std::string& instrument, const CFtPlaceOrderParam& param, int& volume, std::string& text,
                    int closeVolume);
    // marginCap: the largest double means no cap.
    bool getCanOrderNum(int operation, const std::string& instrument, int hedgeFlag, int& volume, double price,
                        double marginCap);
    bool getVolumeByFunds(const std::string& instrument, int direction, int hedgeFlag, double price, double funds,
                          int& volume);
    int getClosableVolume(const std::string& instrument, int direction, int hedgeFlag, int offsetFlag);
    bool isInstrumentAllowed(const std::string& instrument);
    bool isCombinationAllowed(int type, const std::string& instrument1, int operation1, const std::string& instrument2,
                              int operation2);
    bool isUserOnline(const std::string& user, std::string& text);
    bool hasOppositeOrder(const std::string& instrument, int direction, double price);

    // ---- Funds, risk and the margin cap.
    void sumAccountDynamics(CFtAccountDynamics& out);
    double calcBalance(double preBalance);
    double calcAvailable(double balance);
    void updateAccountDetail();
    // updateAccountDetail, then pushAccountIfChanged.
    void postAccountUpdate();
    // The account-detail signal with a copy, unless the funds equal the last ones signalled.
    void pushAccountIfChanged();
    void addBankTransfer(double deposit, double withdrawal);
    void onMarginRateUpdated(const std::string& instrument);
    void onCommissionRateUpdated(const std::string& instrument);

    // ---- Stop loss: the three tests on a quote of the instrument book (a copy of the quote).
    void checkStopLoss(const CFtPriceData& quote, const std::shared_ptr<CTraderInstrumentRef>& book);

private:
    // A marked task, if it is still in its instrument's book.
    const CFtTaskDetail* liveTask(const CFtTaskDetail* task, const std::pair<std::string, int>& where) const;
    friend struct TraderTestAccess;

    std::shared_ptr<CTraderClient> m_client;
    CAccountInfo m_accountInfo;
    CFtAccountConfig m_config;
    InstrumentRefMap m_instrumentRefs;
    std::set<OrderTag> m_orderTags;
    std::set<std::string> m_receivedDealTags;
    std::set<std::string> m_selfDealTags;
    std::shared_ptr<CTradeRuler> m_ruler;
    std::shared_ptr<CTraderStopLoss> m_traderStopLoss;
    std::shared_ptr<CFtAccountDetail> m_accountDetail;
    std::shared_ptr<const CFtAccountDetail> m_lastPushedAccount;  // as last signalled
    CFtAccountDynamics m_dynamics;
    InverstorDetail m_investor;
    double m_dOtherCloseProfit = 0.0;
    std::vector<PositionDetail> m_initPositions;
    int32_t m_nLastRiskAlarm = 0;
    std::map<std::string, bool> m_userOnline;
    std::set<std::string> m_foreignOrderSysIds;
    // The init record as last saved, encoded: its positions (by their book's record) and its
    // three sets of tags (each by its whole value), so that a save writes only what changed.
    struct SavedInfo {
        CEncodedEntries<const CFtPositionDetail*, PositionDetail> positions;
        CEncodedEntries<OrderTag, CSavedElement<OrderTag>, OrderTagHash> orderTags;
        CEncodedEntries<std::string, CSavedElement<std::string>> selfDealTags;
        CEncodedEntries<std::string, CSavedElement<std::string>> receivedDealTags;
    };
    SavedInfo m_savedInfo;
    // The tags added to the sets or taken from them since the last save, or all of them: a save
    // compares and encodes only those.
    struct TagMarks {
        std::unordered_set<OrderTag, OrderTagHash> orderTags;
        std::unordered_set<std::string> selfDealTags;
        std::unordered_set<std::string> receivedDealTags;
        bool all = true;
    };
    TagMarks m_tagMarks;
    // How many of the order tags hold each exchange order id (the empty one included), for the
    // deal's ownership test; counted again from the tags when not known.
    std::unordered_map<std::string, int> m_ownSysIds;
    bool m_ownSysIdsKnown = false;
    void countSysId(const std::string& sysId, int by);
    bool ownsSysId(const std::string& sysId);
    // The set's insert and its tag's replacement by the broker's one, marked for the next save.
    void insertOrderTag(const OrderTag& tag);
    void replaceOrderTag(std::set<OrderTag>::iterator own, const OrderTag& tag);
    bool insertDealTag(std::set<std::string>& tags, std::unordered_set<std::string>& marks, const std::string& key);
    // The tasks as last saved, encoded (by the task's address), and the size of that record.
    CEncodedEntries<const CFtTaskDetail*, CFtTaskDetail> m_savedTasks;
    // The tasks changed since the last task save, or all of them: a save compares and encodes
    // only those. Each with its instrument and id, taken while it was alive, to find it again
    // (or find it gone) without reading through an address that may be freed by then.
    std::unordered_map<const CFtTaskDetail*, std::pair<std::string, int>> m_changedTasks;
    bool m_bAllTasksChanged = true;
};

}  // namespace zaduviriv
