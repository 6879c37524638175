// Times the client's order check on a sub-account whose main account is checked too: 50
// instruments of 5 products, each product with cancel, open and position limits, and a 3-row
// margin table; an opening order that passes and a closing order that is cut. The check reads
// statistics and funds only, so neither the position details per instrument nor the number of
// other sub-accounts should change its time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BestTime.h"
#include "TraderTestAccess.h"
#include "books/TradeRuler.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "store/PersistService.h"

using namespace zaduviriv;

namespace {

using benchtime::bestNs;
using benchtime::keep;
using benchtime::kRounds;

constexpr int kProducts = 5;
constexpr int kPerProduct = 10;

// The product number and the i-based part are joined without a separator: instrumentId(2, 3) gives
// "p22404". Ids stay distinct because product is one digit and the tail always has four digits for
// the ranges used here.
std::string instrumentId(int product, int i) { return "p" + std::to_string(product) + std::to_string(2401 + i); }

// Builds a limit order on the fourth instrument of product 2, so kProducts must stay above 2 and
// kPerProduct above 3, or the order would name an instrument that is not in the list.
CFtPlaceOrderParam order(int operation, int volume) {
    CFtPlaceOrderParam p;
    p.m_strStockCode = instrumentId(2, 3);
    p.m_strMarket = "SHFE";
    p.m_eOperationType = static_cast<EOperationType>(operation);
    p.m_ePriceType = PRICE_FIXED;
    p.m_dPrice = 100;
    p.m_nHedgeFlag = '1';
    p.m_dTotalNum = volume;
    return p;
}

// Holds one fully populated client. All the setup happens in the constructor, so check() times
// only the order check and the small copies made around it.
struct Bench {
    std::shared_ptr<CTraderClient> client;

    Bench(int platform, int details, int subAccounts) {
        std::vector<InstrumentDetail> list;
        for (int p = 0; p < kProducts; ++p) {
            for (int i = 0; i < kPerProduct; ++i) {
                InstrumentDetail d;
                d.InstrumentID = instrumentId(p, i);
                d.ProductID = "p" + std::to_string(p);
                d.ExchangeID = "SHFE";
                d.VolumeMultiple = 10;
                d.MaxLimitOrderVolume = 500;
                d.MinLimitOrderVolume = 1;
                list.push_back(d);
            }
        }
        // The product centre is a process-wide singleton keyed by platform. The list has to be in
        // place before the client is initialised and asked for its instruments below.
        CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(platform)->setInstrumentList(list);
        CAccountInfo account;
        account.m_nPlatformID = platform;
        account.m_nBrokerID = 9999;
        account.m_nAccountType = 0;
        account.m_strAccountID = "10086";
        client = std::make_shared<CTraderClient>(account, "");
        client->setUserName("bench");
        client->init();
        // Only the by-money rates are non-zero. At price 100 and multiplier 10 a lot is worth
        // 1000, so its margin is 100 and a 3-lot opening order needs about 300, far below the
        // funds set later.
        for (const auto& d : list) {
            auto instrument = client->getInstrument(d.InstrumentID);
            for (const auto& row : instrument->m_vMargins) {
                row->InstrumentID = d.InstrumentID;
                row->LongMarginRatioByMoney = row->ShortMarginRatioByMoney = 0.1;
                row->LongMarginRatioByVolume = row->ShortMarginRatioByVolume = 0;
            }
            CommissionRateDetail& c = *instrument->m_spCommission;
            c.OpenRatioByMoney = c.CloseRatioByMoney = c.CloseTodayRatioByMoney = 0.0001;
            c.OpenRatioByVolume = c.CloseRatioByVolume = c.CloseTodayRatioByVolume = 0;
        }

        CFtAccountConfig config;
        config.m_compliance.m_bAllowAllInstruments = true;
        config.m_compliance.m_bCheckParentRule = true;
        for (int p = 0; p < kProducts; ++p) {
            CFtProductCompliance rule;
            rule.m_strProductID = "p" + std::to_string(p);
            // Set high enough not to stop the opening order: with 1000 details an instrument holds
            // 5000 lots, so ten instruments of a product hold 50000, still under the 900000
            // warning level.
            rule.m_nMaxWithdraw = rule.m_nMaxOpen = rule.m_nMaxPosition = 1000000;
            rule.m_nWarnWithdraw = rule.m_nWarnOpen = rule.m_nWarnPosition = 900000;
            config.m_compliance.m_tradeComplianceMap[rule.m_strProductID] = rule;
        }
        // Rows go in by ascending threshold. The balance given to the books below, 1e7, equals the
        // last threshold.
        for (double threshold : {0.0, 1e6, 1e7}) {
            CFtMarginRateLimit row;
            row.m_dBalanceThreshold = threshold;
            row.m_eMarginDenominator = MARGIN_OF_OWN_BALANCE;
            row.m_dMarginRate = 0.8;
            config.m_compliance.m_marginRateLimits.push_back(row);
        }
        // The main account's book sits under the empty id and must already exist here, since at()
        // does not create an entry.
        auto main = TraderTestAccess::books(client).at("");
        main->updateConfig(config);
        for (int s = 0; s < subAccounts; ++s) {
            // Each sub-account starts from a copy of the main config, so it carries the same
            // limits and margin rows and differs only in id and alias. At least one is needed,
            // because check() uses "s0".
            CFtAccountConfig sub = config;
            sub.m_strSubAccountID = "s" + std::to_string(s);
            sub.m_strAlias = "alias" + std::to_string(s);
            TraderTestAccess::makeBook(client, sub)->updateConfig(sub);
        }
        // Covers the main book as well as the sub-accounts, so a check that moves on to the main
        // account finds the same funds and positions there.
        for (auto& entry : TraderTestAccess::books(client)) {
            auto& book = *entry.second;
            book.getAccountDetail()->m_dAvailable = 1e7;
            book.getAccountDetail()->m_dBalance = 1e7;
            for (const auto& d : list) {
                auto ref = book.getInstrumentRef(d.InstrumentID);
                auto statics = ref->getPositionStatics('0', '1');
                // The total is written straight into the statistics, 1000 lots for 200 details,
                // and is not summed from the detail records, which carry nothing but a trade id.
                statics->m_nHistoryPosition = details * 5;
                for (int i = 0; i < details; ++i) {
                    auto position = std::make_shared<CFtPositionDetail>();
                    // Distinct ids make distinct keys, so the container really grows to the
                    // requested number of details.
                    position->m_strTradeID = std::to_string(100000 + i);
                    TraderTestAccess::positions(*ref)[position->m_strTradeID] = position;
                }
            }
        }
    }

    ~Bench() { client->shutdown(); }

    // One check of a fresh copy of the order on sub-account "s0".
    double check(const CFtPlaceOrderParam& param, int perRound, bool& passed, double& volume) {
        // The order is copied on every run because the check can reduce m_dTotalNum. Reusing one
        // object would hand later runs an order that is already cut. passed and volume keep the
        // result of the last run.
        return bestNs(perRound, [&](int) {
            CFtPlaceOrderParam p = param;
            std::string message;
            int mode = 0;
            passed = client->checkOrder(message, p, mode, false, "s0");
            volume = p.m_dTotalNum;
        });
    }
};

}  // namespace

int main() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/precheck_bench.XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    ::setenv("XDG_DATA_HOME", dir, 1);
    // Comes after XDG_DATA_HOME is set, so that a data path derived from that variable falls in
    // the temporary directory.
    CPersistService::instance()->init();

    // The closing volume is far above the 1000 or 5000 lots held per instrument, so it has to be
    // cut, yet it still fits in an int.
    const CFtPlaceOrderParam open = order(0, 3), close = order(6, 1000000000);
    double results[3][2] = {};
    // The first shape is the baseline. The second changes only the details and the third only the
    // sub-accounts, each by a factor of five.
    const struct {
        int details;
        int subs;
    } shapes[3] = {{200, 10}, {1000, 10}, {200, 50}};
    for (int s = 0; s < 3; ++s) {
        // Each shape gets its own platform id, 900 to 902, and its client is shut down at the end
        // of the iteration, before the next one is built.
        Bench bench(900 + s, shapes[s].details, shapes[s].subs);
        bool passed = false;
        double volume = 0;
        results[s][0] = bench.check(open, 2000, passed, volume);
        // Guards the meaning of the timing: a rejected or reduced order would have taken another
        // path through the check. The message goes to stderr, apart from the results on stdout.
        if (!passed || volume != 3) std::fprintf(stderr, "opening order not passed (%g)\n", volume);
        results[s][1] = bench.check(close, 2000, passed, volume);
        if (!passed || volume >= 1000000000) std::fprintf(stderr, "closing order not cut (%g)\n", volume);
    }
    std::printf("open,  200 details, 10 sub-accounts  %10.1f ns\n", results[0][0]);
    std::printf("open, 1000 details, 10 sub-accounts  %10.1f ns\n", results[1][0]);
    std::printf("open,  200 details, 50 sub-accounts  %10.1f ns\n", results[2][0]);
    std::printf("close cut,  200 details              %10.1f ns\n", results[0][1]);
    std::printf("close cut, 1000 details              %10.1f ns\n", results[1][1]);
    // Both ratios on details and the one on sub-accounts divide by the baseline shape. A cost
    // independent of size gives about 1, while one fully proportional to it would give about 5.
    std::printf("ratio time_precheck_open_scale %.4f\n", results[1][0] / results[0][0]);
    std::printf("ratio time_precheck_close_cut_scale %.4f\n", results[1][1] / results[0][1]);
    std::printf("ratio time_precheck_open_subaccounts %.4f\n", results[2][0] / results[0][0]);
    return 0;
}
