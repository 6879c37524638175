// Public header of records.
// A user's trading configuration as the client uploads it ("updateFutureTradeConfig") and reads it
// back: accounts, one configuration per account (lines, compliance, stop loss), account groups
// that become projects, and brokers with their trade and quote lines. Maps travel as alternating
// key/value arrays in ascending key order; a map value read from a document starts from the
// defaults of its record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "records/AccountInfo.h"
#include "records/Record.h"

namespace zaduviriv {

// How the client authenticates the account; carried through unchanged, new configurations say 1.
enum EAuthType : int { AUTH_TYPE_DEFAULT = 1 };

// Which sides of a pair of products a multi-product rule allows together.
enum ERestriction : int { RESTRICTION_OPPOSITE_SIDES = 0, RESTRICTION_SAME_SIDE = 1 };

// Whose balance the margin-rate cap is taken of: the account's own, or (any other value) the main
// account's.
enum EMarginDenominator : int { MARGIN_OF_OWN_BALANCE = 0, MARGIN_OF_MAIN_BALANCE = 1 };

// Line or product name -> list of texts (server addresses, instrument ids).
using CFtStringListMap = std::map<std::string, std::vector<std::string>>;

// A broker of the user's configuration; the line maps take a line name, as an account
// configuration selects it, to its server addresses.
#define KR_FIELDS_CFtBrokerInfo(FIELD)          \
    FIELD(int, m_nPlatformId)                   \
    FIELD(int, m_nBrokerId)                     \
    FIELD(std::string, m_strBrokerName)         \
    FIELD(std::string, m_strBrokerAbbr)         \
    FIELD(std::string, m_strLogo)               \
    FIELD(CFtStringListMap, m_mapTradeLines)    \
    FIELD(CFtStringListMap, m_mapQuoteLines)

struct CFtBrokerInfo {
    KR_RECORD(CFtBrokerInfo, KR_FIELDS_CFtBrokerInfo)
};

// A rule over a pair of product codes.
#define KR_FIELDS_CFtMultiProductRule(FIELD) \
    FIELD(std::string, m_strCode1)           \
    FIELD(std::string, m_strCode2)           \
    FIELD(ERestriction, m_eRestriction)

struct CFtMultiProductRule {
    KR_RECORD(CFtMultiProductRule, KR_FIELDS_CFtMultiProductRule)
};

// The limits of one product; an unset limit does not apply.
#define KR_FIELDS_CFtProductCompliance(FIELD) \
    FIELD(std::string, m_strProductID)        \
    FIELD(bool, m_bEnabled, true)             \
    FIELD(int, m_nMaxWithdraw)                \
    FIELD(int, m_nWarnWithdraw)               \
    FIELD(int, m_nMaxOpen)                    \
    FIELD(int, m_nWarnOpen)                   \
    FIELD(int, m_nMaxPosition)                \
    FIELD(int, m_nWarnPosition)

struct CFtProductCompliance {
    KR_RECORD(CFtProductCompliance, KR_FIELDS_CFtProductCompliance)
};

// One row of the margin-rate limits: from this balance on, the margin may use this rate.
#define KR_FIELDS_CFtMarginRateLimit(FIELD)            \
    FIELD(double, m_dBalanceThreshold)                 \
    FIELD(EMarginDenominator, m_eMarginDenominator)    \
    FIELD(double, m_dMarginRate)

struct CFtMarginRateLimit {
    KR_RECORD(CFtMarginRateLimit, KR_FIELDS_CFtMarginRateLimit)
};

using CFtProductComplianceMap = std::map<std::string, CFtProductCompliance>;

// The compliance rules of one account.
#define KR_FIELDS_CFtTradeCompliance(FIELD)                           \
    FIELD(CFtStringListMap, m_mapSingleProduct)                       \
    FIELD(bool, m_bAllowAllInstruments, false)                        \
    FIELD(std::vector<CFtMultiProductRule>, m_vMultiProduct)          \
    FIELD(CFtProductComplianceMap, m_tradeComplianceMap)              \
    FIELD(bool, m_bForbidTrade, false)                                \
    FIELD(double, m_dBalanceValue)                                    \
    FIELD(std::vector<CFtMarginRateLimit>, m_marginRateLimits)        \
    FIELD(bool, m_bCheckParentRule, false)

struct CFtTradeCompliance {
    KR_RECORD(CFtTradeCompliance, KR_FIELDS_CFtTradeCompliance)
};

// How stop-loss orders are placed.
#define KR_FIELDS_CFtOrderOpSetting(FIELD)          \
    FIELD(double, m_dFloatPrice, 10.0)              \
    FIELD(double, m_dSingleFloatPrice, 0.0)         \
    FIELD(double, m_dTransactionQuantity, 1.0)      \
    FIELD(double, m_dSingleOrderQuantity, 2.0)      \
    FIELD(double, m_dPlaceOrderInterval, 3.0)       \
    FIELD(double, m_dWithdrawOrderInterval, 5.0)    \
    FIELD(double, m_dFirstPlaceRatio, 0.0)          \
    FIELD(double, m_dFirstWithdrawInterval, 5.0)    \
    FIELD(int, m_nOrderType, 1)                     \
    FIELD(int, m_nPriceType, 0)                     \
    FIELD(double, m_dFixPrice, 0.0)

struct CFtOrderOpSetting {
    KR_RECORD(CFtOrderOpSetting, KR_FIELDS_CFtOrderOpSetting)
};

// The stop loss of one instrument.
#define KR_FIELDS_CFtInstrumentStopLoss(FIELD) \
    FIELD(bool, m_bEnabled, false)             \
    FIELD(std::string, m_strCode)              \
    FIELD(double, m_dMaxLoss)                  \
    FIELD(bool, m_bStopYesterday, false)       \
    FIELD(CFtOrderOpSetting, m_opSetting)

struct CFtInstrumentStopLoss {
    KR_RECORD(CFtInstrumentStopLoss, KR_FIELDS_CFtInstrumentStopLoss)
};

using CFtInstrumentStopLossMap = std::map<std::string, CFtInstrumentStopLoss>;

// The stop-loss settings of one account.
#define KR_FIELDS_CFtStopLossSetting(FIELD)                  \
    FIELD(bool, m_bAccordToProcess, false)                   \
    FIELD(bool, m_bEnableMinCapital, false)                  \
    FIELD(double, m_dMinCapital)                             \
    FIELD(double, m_dMinCapitalHintRate)                     \
    FIELD(CFtInstrumentStopLossMap, m_instrumentStopLossMap)

struct CFtStopLossSetting {
    KR_RECORD(CFtStopLossSetting, KR_FIELDS_CFtStopLossSetting)
};

// The configuration of one account: its trade and quote lines at its broker, authentication,
// alias, money, compliance and stop loss.
#define KR_FIELDS_CFtAccountConfig(FIELD)         \
    FIELD(std::string, m_strIdcName)              \
    FIELD(std::string, m_strQuoteIdcName)         \
    FIELD(EAuthType, m_eAuthType, AUTH_TYPE_DEFAULT) \
    FIELD(std::string, m_strAuthID)               \
    FIELD(std::string, m_strSubAccountID)         \
    FIELD(std::string, m_strAlias)                \
    FIELD(double, m_dInitMoney)                   \
    FIELD(double, m_dOtherBalance)                \
    FIELD(int, m_nTradingWeight)                  \
    FIELD(std::string, m_strOpenDate)             \
    FIELD(CFtTradeCompliance, m_compliance)       \
    FIELD(CFtStopLossSetting, m_stopLoss)         \
    FIELD(bool, m_bEnable, true)

struct CFtAccountConfig {
    KR_RECORD(CFtAccountConfig, KR_FIELDS_CFtAccountConfig)
};

using CFtWeightMap = std::map<std::string, int>;

// A named group of accounts with the weight of each; each group becomes a project of the user.
#define KR_FIELDS_CFtAccountGroupConfig(FIELD)      \
    FIELD(std::string, m_strName)                   \
    FIELD(std::vector<CAccountInfo>, m_accounts)    \
    FIELD(CFtWeightMap, m_weights)

struct CFtAccountGroupConfig {
    KR_RECORD(CFtAccountGroupConfig, KR_FIELDS_CFtAccountGroupConfig)
};

// A project of the user: an account group followed by the project's own settings. m_nIndex -1
// marks a record that names no project; status 0 means running.
#define KR_FIELDS_CFtProjectConfig(FIELD)                 \
    KR_FIELDS_CFtAccountGroupConfig(FIELD)                \
    FIELD(int, m_nIndex, -1)                              \
    FIELD(int, m_nStatus, 0)                              \
    FIELD(int, m_nOffLineRule, 1)                         \
    FIELD(std::string, m_strOwner)                        \
    FIELD(std::vector<std::string>, m_vUsers)             \
    FIELD(std::vector<std::string>, m_vUserIdentities)

struct CFtProjectConfig {
    KR_RECORD(CFtProjectConfig, KR_FIELDS_CFtProjectConfig)

    // The group's three fields; the project's own settings keep their defaults.
    static CFtProjectConfig fromGroup(const CFtAccountGroupConfig& group);
};

// The whole configuration under its four keys, the parameters of "updateFutureTradeConfig" and
// the reply of "queryFutureTradeConfig"; account configuration i configures account i.
#define KR_FIELDS_CFtTradeConfig(FIELD)                     \
    FIELD(std::vector<CAccountInfo>, accounts)              \
    FIELD(std::vector<CFtAccountConfig>, accountConfigs)    \
    FIELD(std::vector<CFtAccountGroupConfig>, groups)       \
    FIELD(std::vector<CFtBrokerInfo>, brokers)

struct CFtTradeConfig {
    KR_RECORD(CFtTradeConfig, KR_FIELDS_CFtTradeConfig)
};

// Appends the four keys flat into an open document. The trading passwords are written: this is
// the user's own configuration, read back by the user who uploaded it.
void writeTradeConfig(bson::BSONObjBuilder& b, const CFtTradeConfig& config);

}  // namespace zaduviriv

KR_ENUM_FIELD_KEY(zaduviriv::EAuthType, "m_eAuthType")
KR_ENUM_FIELD_KEY(zaduviriv::ERestriction, "m_eRestriction")
KR_ENUM_FIELD_KEY(zaduviriv::EMarginDenominator, "m_eMarginDenominator")
