// A project of a user: one account group traded together (public to the service). Declared here
// for its callers; the bodies come with the project code.
#pragma once

#include "records/AccountInfo.h"

namespace zaduviriv {

class CFtProject {
public:
    virtual ~CFtProject() = default;

    // Reconciles the project with its current configuration and accounts: tasks of accounts no
    // longer in it become abnormal, and a stop-loss check is posted per account.
    void refresh();
    // Copies the on-line state of every user of the project into the account's sub-account.
    void syncUserOnlineFlags(const CAccountInfo& account);

protected:
    CFtProject() = default;
};

}  // namespace zaduviriv
