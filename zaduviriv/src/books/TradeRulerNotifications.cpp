#include "books/TradeRuler.h"

// The ruler told of a booked order, deal or position statistic: every checker of the product
// lists, then of the instrument lists, may answer with a text (only the cancel checker does, for
// orders). The used-margin checker takes no part.

namespace zaduviriv {

namespace {

template <class Record>
std::vector<std::string> notifyAll(const CTradeRuler& ruler, const std::shared_ptr<Record>& record,
                                   void (CFtTradeBaseChecker::*notify)(const std::shared_ptr<Record>&, std::string&)) {
    std::vector<std::string> texts;
    for (const CTradeRuler::CheckerMap* lists : {&ruler.m_productCheckers, &ruler.m_instrumentCheckers}) {
        for (const auto& list : *lists) {
            for (const auto& checker : list.second) {
                if (!checker) continue;
                std::string text;
                ((*checker).*notify)(record, text);
                if (!text.empty()) texts.push_back(text);
            }
        }
    }
    return texts;
}

}  // namespace

std::vector<std::string> CTradeRuler::onOrder(const std::shared_ptr<CFtOrderDetail>& order) {
    return notifyAll(*this, order, &CFtTradeBaseChecker::onOrder);
}

std::vector<std::string> CTradeRuler::onDeal(const std::shared_ptr<CFtDealDetail>& deal) {
    return notifyAll(*this, deal, &CFtTradeBaseChecker::onDeal);
}

std::vector<std::string> CTradeRuler::onPositionStatics(const std::shared_ptr<CFtPositionStatics>& statics) {
    return notifyAll(*this, statics, &CFtTradeBaseChecker::onPositionStatics);
}

}  // namespace zaduviriv
