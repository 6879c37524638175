/*
 * Turns account and client identities into separator-joined keys and parses account keys back.
 * Writing and parsing must agree on the order of the pieces, and the password and account name are
 * not part of a key, so they do not survive the round trip.
 */
#include "records/AccountInfo.h"

#include <cstdlib>
#include <tuple>
#include <vector>

namespace zaduviriv {

std::string CAccountInfo::toBaseKey() const {
    return std::to_string(m_nPlatformID) + kKeySeparator + std::to_string(m_nBrokerID) + kKeySeparator +
           std::to_string(m_nAccountType) + kKeySeparator + m_strAccountID;
}

std::string CAccountInfo::toKey() const { return toBaseKey() + kKeySeparator + m_strSubAccount; }

std::string CAccountInfo::getAccountName() const {
    return m_strSubAccount.empty() ? m_strAccountID : m_strSubAccount;
}

CAccountInfo CAccountInfo::fromKey(const std::string& key) {
    // The pieces before, between and after the separators; a trailing empty piece is not one.
    static const boost::regex separator = makeKeySeparatorRegex();
    // The -1 asks for the text between matches. Account 88001 with numbers 1, 2, 3 and no
    // sub-account has the key "1____2____3____88001____", which gives four pieces, not five.
    std::vector<std::string> pieces(boost::sregex_token_iterator(key.begin(), key.end(), separator, -1),
                                    boost::sregex_token_iterator());
    CAccountInfo info;
    if (pieces.size() < 4) return info;
    // atoi: text that is not a number gives 0.
    info.m_nPlatformID = static_cast<int>(std::strtol(pieces[0].c_str(), nullptr, 10));
    info.m_nBrokerID = static_cast<int>(std::strtol(pieces[1].c_str(), nullptr, 10));
    info.m_nAccountType = static_cast<int>(std::strtol(pieces[2].c_str(), nullptr, 10));
    info.m_strAccountID = pieces[3];
    // Keys from toBaseKey, and toKey keys with an empty sub-account, stop at four pieces and leave
    // this member at its default.
    if (pieces.size() >= 5) info.m_strSubAccount = pieces[4];
    return info;
}

bool CAccountInfo::operator<(const CAccountInfo& o) const {
    return std::tie(m_nPlatformID, m_nBrokerID, m_nAccountType, m_strAccountID, m_strSubAccount) <
           std::tie(o.m_nPlatformID, o.m_nBrokerID, o.m_nAccountType, o.m_strAccountID, o.m_strSubAccount);
}

void appendAccountInfo(bson::BSONArrayBuilder& a, const CAccountInfo& account, utils::Secrets s) {
    utils::writeElement(a, account, s);
}

std::string makeClientKey(const ClientInfo& client) {
    return std::to_string(client.m_nClientID) + kKeySeparator + client.m_strUserName;
}

// The literal flag keeps the separator's characters from being read as regular expression syntax,
// whatever they are.
boost::regex makeKeySeparatorRegex() { return boost::regex(kKeySeparator, boost::regex::literal); }

}  // namespace zaduviriv
