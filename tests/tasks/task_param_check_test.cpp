/*
 * Checks the rules that decide whether an order task's parameters are accepted, and the exact text
 * given for each refusal. A suite-wide setup builds a product table and two live quotes that the
 * tests share and leave unchanged. Each table row starts from one valid parameter set, applies one
 * edit and passes the result to checkTaskParam. A last test does the same with a parameter read
 * back from BSON that lacks its operation.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeQuoter.h"
#include "TempDir.h"
#include "TraderClient/QuoterClientManager.h"
#include "core/ExchangeProductCenter.h"
#include "core/ServiceConfig.h"
#include "records/Numeric.h"
#include "store/PersistService.h"
#include "tasks/TaskParamCheck.h"

using namespace zaduviriv;

namespace {

class TestConfig : public CServiceConfig {};

// Platform 1 knows rb2405 and hc2405; the fake quoter streams a quote of rb2405 (last 3500,
// limits 3400 to 3600) and one of hc2405 without a last price, to subscriptions the test holds.
class TaskParamCheckTest : public ::testing::Test {
protected:
    // Runs once for the suite, since products and quotes are only read by the tests. The
    // environment variable has to be set before the persist service is initialised, so that its
    // data goes into the temporary directory.
    static void SetUpTestSuite() {
        ::setenv("XDG_DATA_HOME", s_dir.path().c_str(), 1);
        CPersistService::instance()->init();
        s_product = std::make_shared<CFtPlatformExchangeProduct>(1, s_config, [] { return std::int64_t(1704412800); });
        InstrumentDetail rb, hc;
        rb.InstrumentID = "rb2405";
        rb.ExpireDate = hc.ExpireDate = "20991231";
        hc.InstrumentID = "hc2405";
        s_product->setInstrumentList({rb, hc});

        fakes::FakeQuoter& quoter = *fakes::useFakeQuoters({1}).at(1);
        // An ASSERT in this lambda leaves only the lambda, not the setup. A failed stream is
        // reported as a suite failure, but the lines after the call still run.
        auto stream = [&](const std::string& stock, const char* c) {
            // The request is kept in the static list because the subscription lasts no longer than
            // its holder; without it the quote could be gone before a test reads it.
            s_requests.push_back(CFtQuoteRequest::create(1, "SHFE", stock, [](const CFtPriceData&) {}));
            // The count is cumulative: the first call waits for one subscribeByCount, the second
            // for two. Only then does the quoter have a subscription whose seq can be used.
            ASSERT_TRUE(quoter.waitFor("subscribeByCount", s_requests.size()));
            ASSERT_TRUE(quoter.streamQuote(quoter.subscription(stock)->seq, stock, bson::BSONObj::fromJson(c)));
            // The quote arrives asynchronously, so the setup waits until it can be read. Otherwise
            // the first rows could see no quote and fail with the wrong text.
            ASSERT_TRUE(nettest::waitUntil(
                [&] { return CQuoterClientManager::instance()->getLatestPrice(1, "SHFE", stock) != nullptr; }));
        };
        stream("rb2405", R"({"LastPrice": 3500.0, "UpperLimitPrice": 3600.0, "LowerLimitPrice": 3400.0})");
        // Without LastPrice the quote object still exists, which ends the wait above, yet the rule
        // treats it as no quote. The hc2405 row relies on this difference.
        stream("hc2405", R"({"UpperLimitPrice": 3600.0})");
    }
    static void TearDownTestSuite() {
        // The statics outlive the suite, so the subscriptions and the product are released here
        // instead of at program exit.
        s_requests.clear();
        s_product.reset();
    }

    // The baseline must pass every rule, because a row proves its own rule only if nothing else is
    // wrong. For instance |m_dSingleFloat| is 2, within the m_dFloatPrice of 10.
    static CFtPlaceOrderParam valid() {
        CFtPlaceOrderParam p;
        p.m_eOperationType = OPT_OPEN_LONG;
        p.m_dPrice = 3500;
        p.m_nHedgeFlag = '1';
        p.m_eOrderType = ORDER_FIRST_SHARE;
        p.m_ePriceType = PRICE_OPPOSITE_BEST;
        p.m_strMarket = "SHFE";
        p.m_strProduct = "rb";
        p.m_strStockCode = "rb2405";
        p.m_dFloatPrice = 10;
        p.m_dSingleFloat = -2;
        p.m_dSingleNum = 1;
        p.m_dOrderInterval = 1;
        p.m_dCancelInterval = 1;
        p.m_dTotalNum = 10;
        p.m_dFirstRate = 0.2;
        p.m_dFirstCancelInterval = 1;
        return p;
    }

    static krtest::TempDir s_dir;
    static TestConfig s_config;
    static std::shared_ptr<CFtPlatformExchangeProduct> s_product;
    static std::vector<std::shared_ptr<CFtQuoteRequest>> s_requests;
};

krtest::TempDir TaskParamCheckTest::s_dir;
TestConfig TaskParamCheckTest::s_config;
std::shared_ptr<CFtPlatformExchangeProduct> TaskParamCheckTest::s_product;
std::vector<std::shared_ptr<CFtQuoteRequest>> TaskParamCheckTest::s_requests;

}  // namespace

TEST_F(TaskParamCheckTest, EachRuleRefusesWithItsText) {
    using Edit = void (*)(CFtPlaceOrderParam&);
    const struct {
        // A plain function pointer is enough because the edits capture nothing; a row that needs a
        // capture would not compile.
        Edit edit;
        const char* expect;  // null: passes
        bool withProduct = true;
    } cases[] = {
        {[](CFtPlaceOrderParam&) {}, nullptr},
        {[](CFtPlaceOrderParam&) {}, "未找到有效的平台信息！", false},
        {[](CFtPlaceOrderParam& p) { p.m_strStockCode.clear(); }, "合约代码不能为空！"},
        {[](CFtPlaceOrderParam& p) { p.m_strStockCode = "zz9999"; }, "无效的合约代码zz9999！"},
        {[](CFtPlaceOrderParam& p) { p.m_eOperationType = EOperationType(14); }, "错误的操作标记！"},
        {[](CFtPlaceOrderParam& p) { p.m_eOperationType = EOperationType(-1); }, "错误的操作标记！"},
        {[](CFtPlaceOrderParam& p) { p.m_nHedgeFlag = '4'; }, "错误的投机套保标志！"},
        // Two rules broken: the earlier one's text.
        {[](CFtPlaceOrderParam& p) {
             p.m_nHedgeFlag = '0';
             p.m_eOrderType = EFutureOrderType(4);
         }, "错误的投机套保标志！"},
        {[](CFtPlaceOrderParam& p) { p.m_eOrderType = EFutureOrderType(4); }, "错误的下单模式！"},
        {[](CFtPlaceOrderParam& p) { p.m_strMarket = "DCE"; }, "暂未取到合约行情！"},
        {[](CFtPlaceOrderParam& p) { p.m_strStockCode = "hc2405"; }, "暂未取到合约行情！"},
        {[](CFtPlaceOrderParam& p) { p.m_dPrice = utils::kUnsetDouble; }, "交易价格为非法值！"},
        {[](CFtPlaceOrderParam& p) {
             p.m_ePriceType = PRICE_FIXED;
             p.m_dPrice = 3601;
         }, "交易价格高于涨停价！"},
        {[](CFtPlaceOrderParam& p) {
             p.m_ePriceType = PRICE_FIXED;
             // -1 is also not above zero, but the text is the lower limit's: for a fixed price the
             // limits are checked before the sign.
             p.m_dPrice = -1;
         }, "交易价格低于跌停价！"},
        {[](CFtPlaceOrderParam& p) { p.m_dPrice = 3601; }, nullptr},  // limits apply to fixed prices only
        {[](CFtPlaceOrderParam& p) { p.m_dPrice = 0.0000005; }, "交易价格不能小于或者等于0！"},
        {[](CFtPlaceOrderParam& p) { p.m_dTotalNum = 0; }, "交易总量必须大于0！"},
        {[](CFtPlaceOrderParam& p) { p.m_dFloatPrice = -1; }, "波动区间不能小于0！"},
        {[](CFtPlaceOrderParam& p) { p.m_dSingleFloat = -10.5; }, "单笔超价的绝对值不能大于波动区间！"},
        {[](CFtPlaceOrderParam& p) {
             p.m_eOrderType = ORDER_SINGLE_LOTS;
             p.m_dSingleNum = 0;
         }, "单笔手数必须大于0！"},
        {[](CFtPlaceOrderParam& p) {
             p.m_eOrderType = ORDER_WHOLE_REPEAT;
             p.m_dSingleNum = 0;
         }, nullptr},
        {[](CFtPlaceOrderParam& p) { p.m_dOrderInterval = 0; }, "下单间隔必须大于0！"},
        {[](CFtPlaceOrderParam& p) { p.m_dCancelInterval = 0; }, "撤单间隔必须大于0！"},
        {[](CFtPlaceOrderParam& p) { p.m_dFirstRate = -0.1; }, "首大单比例不能小于0！"},
        {[](CFtPlaceOrderParam& p) { p.m_dFirstRate = 0; }, nullptr},
        {[](CFtPlaceOrderParam& p) { p.m_dFirstCancelInterval = 0; }, "首笔撤单间隔必须大于0！"},
        {[](CFtPlaceOrderParam& p) {
             // Float range, lot size and both intervals are all invalid here and still pass, so
             // none of these rules applies to this order type.
             p.m_eOrderType = ORDER_WHOLE_ONCE;
             p.m_dFloatPrice = -1;
             p.m_dSingleNum = p.m_dOrderInterval = p.m_dCancelInterval = 0;
         }, nullptr},
    };
    int row = 0;
    for (const auto& c : cases) {
        CFtPlaceOrderParam p = valid();
        c.edit(p);
        // The marker shows that a passing check leaves the error text alone; an empty string could
        // not tell untouched from cleared.
        std::string error = "untouched";
        const bool ok = checkTaskParam(p, 1, c.withProduct ? s_product : nullptr, error);
        EXPECT_EQ(c.expect == nullptr, ok) << "row " << row;
        EXPECT_EQ(c.expect ? c.expect : "untouched", error) << "row " << row;
        ++row;
    }
}

TEST_F(TaskParamCheckTest, AParameterReadWithoutAnOperationIsRefused) {
    bson::BSONObjBuilder b;
    valid().toBson(b);
    // BSON objects are immutable, so the field is left out by copying the others into a second
    // builder.
    bson::BSONObjBuilder without;
    for (bson::BSONElement e : b.obj())
        if (e.fieldNameView() != "m_eOperationType") without.append(e);
    CFtPlaceOrderParam p;
    p.fromBson(without.obj());
    // A missing operation reads as the largest int, not as 0, so it cannot pass for a real
    // operation and falls to the range rule below.
    EXPECT_EQ(2147483647, static_cast<int>(p.m_eOperationType));
    std::string error;
    EXPECT_FALSE(checkTaskParam(p, 1, s_product, error));
    EXPECT_EQ("错误的操作标记！", error);
}
