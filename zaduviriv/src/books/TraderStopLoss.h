// Public header of trading.
// The stop-loss settings of one account book and its three tests on a quote: the account's
// minimum capital, the price stop of each position and of each opening task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

class CTraderClient;

// Keeps only settings; each test reads fresh copies from the client. Runs on the client's thread.
class CTraderStopLoss {
public:
    // Both flags false, both amounts unset, no instrument settings.
    CTraderStopLoss();

    void checkAccount(const std::string& subAccountId, const std::shared_ptr<CTraderClient>& client);
    void checkInstrument(const CFtPriceData& quote, const std::shared_ptr<CFtPositionStatics>& statics,
                         const std::shared_ptr<CTraderClient>& client);
    void checkTask(const CFtPriceData& quote, const std::shared_ptr<CFtTaskDetail>& task,
                   const std::shared_ptr<CTraderClient>& client);
    // The today and older flags of a position's price stop.
    void checkInstrumentTrigger(const CFtPriceData& quote, const CFtPositionStatics& statics,
                                const CFtInstrumentStopLoss& setting, bool& today, bool& older);
    bool isTaskStopped(const CFtInstrumentStopLoss& setting, const CFtPriceData& quote, const CFtTaskDetail& task);
    bool makeCloseOrder(const CFtPriceData& quote, bool today, const CFtPositionStatics& statics,
                        const std::shared_ptr<CTraderClient>& client, const CFtInstrumentStopLoss& setting,
                        CFtPlaceOrderParam& order);
    void requestStopLoss(const std::vector<CFtPlaceOrderParam>& orders, const std::string& name,
                         const std::shared_ptr<CTraderClient>& client, bool runAtOnce);
    // A copy of the instrument's entry, else the given default.
    CFtInstrumentStopLoss getInstrumentSetting(const std::string& instrument, const CFtInstrumentStopLoss& def);
    CFtInstrumentStopLossMap::const_iterator findInstrumentSetting(const std::string& instrument) const;

    bool m_bAccordToProcess = false;
    bool m_bEnableMinCapital = false;
    double m_dMinCapital;
    double m_dMinCapitalHintRate;
    CFtInstrumentStopLossMap m_instrumentStopLossMap;
};

}  // namespace zaduviriv
