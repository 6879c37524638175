// Public header of trading.
// The trade rules of one account book: per-product cancel and open limits, per-instrument
// position limits and the margin-ratio cap, as checker objects built from the account's
// compliance settings, run before an order and told of every booked order, deal and position.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

class CTraderClient;
class CTraderSubAccount;

// The checkers have no lock; they run under their book's serialisation (the client's thread or
// lock) and read their owner's books directly. An unset limit is the largest int.
class CFtTradeBaseChecker {
public:
    explicit CFtTradeBaseChecker(const std::shared_ptr<CTraderSubAccount>& owner) : m_owner(owner) {}
    virtual ~CFtTradeBaseChecker() = default;
    virtual void init() = 0;
    // May lower volume; message gets the checker's text; false refuses the order.
    virtual bool check(const CFtPlaceOrderParam& param, int& volume, std::string& message, int closeVolume) = 0;
    virtual void onOrder(const std::shared_ptr<CFtOrderDetail>&, std::string&) {}
    virtual void onDeal(const std::shared_ptr<CFtDealDetail>&, std::string&) {}
    virtual void onPositionStatics(const std::shared_ptr<CFtPositionStatics>&, std::string&) {}
    virtual void reset() {}

    std::shared_ptr<CTraderSubAccount> m_owner;
};

// The margin-ratio cap of the account's equity.
class CFtTradeUsedMarginChecker : public CFtTradeBaseChecker {
public:
    CFtTradeUsedMarginChecker(const std::vector<CFtMarginRateLimit>& limits,
                              const std::shared_ptr<CTraderSubAccount>& owner,
                              const std::shared_ptr<CTraderClient>& client);
    void init() override {}
    bool check(const CFtPlaceOrderParam& param, int& volume, std::string& message, int closeVolume) override;

    std::vector<CFtMarginRateLimit> m_limits;
    std::string m_strSubAccount;
    std::shared_ptr<CTraderClient> m_client;
};

class CFtTradeInstrumentChecker : public CFtTradeBaseChecker {
public:
    CFtTradeInstrumentChecker(const std::string& instrument, const std::shared_ptr<CTraderSubAccount>& owner)
        : CFtTradeBaseChecker(owner), m_strInstrumentID(instrument) {}

    std::string m_strInstrumentID;
};

// The position limit of one instrument.
class CFtPositionsChecker : public CFtTradeInstrumentChecker {
public:
    CFtPositionsChecker(const std::string& instrument, int maxPosition, int warnPosition,
                        const std::shared_ptr<CTraderSubAccount>& owner);
    void init() override {}
    bool check(const CFtPlaceOrderParam& param, int& volume, std::string& message, int closeVolume) override;

    int m_nMaxPosition;
    int m_nWarnPosition;
};

class CFtTradeProductChecker : public CFtTradeBaseChecker {
public:
    CFtTradeProductChecker(const std::string& product, const std::shared_ptr<CTraderSubAccount>& owner)
        : CFtTradeBaseChecker(owner), m_strProductID(product) {}

    std::string m_strProductID;
};

// The day's accumulated open volume of one product.
class CFtOpenNumChecker : public CFtTradeProductChecker {
public:
    CFtOpenNumChecker(const std::string& product, int maxOpen, int warnOpen,
                      const std::shared_ptr<CTraderSubAccount>& owner);
    void init() override {}
    bool check(const CFtPlaceOrderParam& param, int& volume, std::string& message, int closeVolume) override;

    int m_nMaxOpen;
    int m_nWarnOpen;
};

// The number of cancelled orders of one product; counts the cancels it is told of.
class CFtCancelTimesChecker : public CFtTradeProductChecker {
public:
    // Runs init.
    CFtCancelTimesChecker(const std::string& product, int maxWithdraw, int warnWithdraw,
                          const std::shared_ptr<CTraderSubAccount>& owner);
    void init() override;
    bool check(const CFtPlaceOrderParam& param, int& volume, std::string& message, int closeVolume) override;
    void onOrder(const std::shared_ptr<CFtOrderDetail>& order, std::string& message) override;

    int m_nMaxWithdraw;
    int m_nWarnWithdraw;
    int m_nCancelTimes = 0;
    std::set<std::string> m_cancelledTagKeys;
};

class CTradeRuler {
public:
    using CheckerList = std::list<std::shared_ptr<CFtTradeBaseChecker>>;
    using CheckerMap = std::map<std::string, CheckerList>;

    // Empty maps, no checkers, default rules, no client.
    CTradeRuler();
    virtual ~CTradeRuler();

    void buildCheckers(const CFtTradeCompliance& rules, const std::shared_ptr<CTraderClient>& client,
                       const std::shared_ptr<CTraderSubAccount>& owner);
    // buildCheckers with the kept rules and client.
    void reload(const std::shared_ptr<CTraderSubAccount>& owner);
    // The used-margin checker, then the product's list, then the instrument's list.
    bool check(const std::string& instrument, const CFtPlaceOrderParam& param, int& volume, std::string& message,
               int closeVolume);
    // One list of the map (true without one); its texts joined with ", ".
    bool checkList(const CheckerMap& lists, const std::string& key, const CFtPlaceOrderParam& param, int& volume,
                   std::string& text, int closeVolume);
    // Every checker of the product lists, then of the instrument lists; their non-empty texts.
    std::vector<std::string> onOrder(const std::shared_ptr<CFtOrderDetail>& order);
    std::vector<std::string> onDeal(const std::shared_ptr<CFtDealDetail>& deal);
    std::vector<std::string> onPositionStatics(const std::shared_ptr<CFtPositionStatics>& statics);

    CheckerMap m_productCheckers;
    CheckerMap m_instrumentCheckers;
    std::shared_ptr<CFtTradeUsedMarginChecker> m_usedMarginChecker;
    std::shared_ptr<CTraderClient> m_client;
    CFtTradeCompliance m_rules;
};

}  // namespace zaduviriv
