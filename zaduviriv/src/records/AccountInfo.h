// Public header of records.
// The identity of a trading account and of a trading client, and the key strings built from them.
#pragma once

#include <string>

#include <boost/regex.hpp>

#include "records/Record.h"
#include "utils/KeySeparator.h"

namespace zaduviriv {

using utils::kKeySeparator;

// The trading password is written blank except where it is the point (utils::Secrets::Keep).
#define KR_FIELDS_CAccountInfo(FIELD)                     \
    FIELD(int, m_nPlatformID)                             \
    FIELD(int, m_nBrokerID)                               \
    FIELD(int, m_nAccountType)                            \
    FIELD(std::string, m_strAccountID)                    \
    FIELD(std::string, m_strPassword, ::utils::kSecret)   \
    FIELD(std::string, m_strAccountName)                  \
    FIELD(std::string, m_strSubAccount)

struct CAccountInfo {
    KR_RECORD(CAccountInfo, KR_FIELDS_CAccountInfo)

    // platform____broker____type____accountId (unset numbers as 2147483647).
    std::string toBaseKey() const;
    // The base key, the separator and the sub-account; the separator is always there.
    std::string toKey() const;
    // The sub-account when there is one, else the account id.
    std::string getAccountName() const;
    // Parses a key of toKey (or toBaseKey); fewer than four pieces leave the defaults.
    static CAccountInfo fromKey(const std::string& key);

    // Orders by platform, broker, type, account id and sub-account; password and name take no part.
    bool operator<(const CAccountInfo& o) const;
};

// Appends the account as the next item of an array.
void appendAccountInfo(bson::BSONArrayBuilder& a, const CAccountInfo& account,
                       utils::Secrets s = utils::Secrets::Blank);

// The identity of one trading client (the "client" parameter of "syncConfig").
#define KR_FIELDS_ClientInfo(FIELD) \
    FIELD(int, m_nClientID)         \
    FIELD(std::string, m_strUserName)

struct ClientInfo {
    KR_RECORD(ClientInfo, KR_FIELDS_ClientInfo)
};

// clientId____userName: the key of the service center's user map.
std::string makeClientKey(const ClientInfo& client);

// A regular expression matching the key separator literally.
boost::regex makeKeySeparatorRegex();

}  // namespace zaduviriv
