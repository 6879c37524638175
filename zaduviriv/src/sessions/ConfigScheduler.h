// Public header of sessions.
// What follows a user's new trading configuration: the web configuration stores it, the quote
// clients rebuild their quote servers from it, and the trader clients of the accounts it dropped
// withdraw their tasks.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "records/AccountInfo.h"
#include "records/TradeConfig.h"
#include "utils/Singleton.h"

namespace zaduviriv {

class CConfigScheduler : public utils::CSingletonT<CConfigScheduler> {
public:
    ~CConfigScheduler() override = default;

    // On the updating session's thread: the web configuration's update, the posted rebuild of the
    // quote servers, then the accounts the user had before and not now disabled with the reason
    // "账号被停用！".
    void applyConfig(const std::string& userName, const std::vector<CAccountInfo>& accounts,
                     const std::vector<CFtAccountConfig>& configs,
                     const std::vector<CFtAccountGroupConfig>& groups, const std::vector<CFtBrokerInfo>& brokers);

protected:
    friend class utils::CSingletonT<CConfigScheduler>;
    CConfigScheduler() = default;

    // The two followers after the web configuration, on the process's managers; tests see them.
    virtual void reloadQuotes();
    virtual void disableAccounts(const std::set<std::string>& accountKeys, const std::string& userName,
                                 const std::string& reason);
};

}  // namespace zaduviriv
