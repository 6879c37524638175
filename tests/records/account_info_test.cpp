// Account and client keys, their parsing and order, and the account's BSON form.
#include <gtest/gtest.h>

#include <map>

#include "RecordKit.h"
#include "records/AccountInfo.h"

using namespace zaduviriv;
using recordkit::toDoc;

namespace {

// Fills only the five parts that make up a key. Password and account name keep their start values,
// so a test that needs them sets them itself.
CAccountInfo account(int platform, int broker, int type, const std::string& id, const std::string& sub = "") {
    CAccountInfo a;
    a.m_nPlatformID = platform;
    a.m_nBrokerID = broker;
    a.m_nAccountType = type;
    a.m_strAccountID = id;
    a.m_strSubAccount = sub;
    return a;
}

}  // namespace

TEST(AccountKey, BaseKeyKeyAndName) {
    struct Case {
        CAccountInfo a;
        const char* baseKey;
        const char* key;
        const char* name;
    };
    // The parts are joined by four underscores. The base key stops after the account id; the full
    // key adds another separator and the sub-account, so it ends in a separator when there is no
    // sub-account. Numbers that were never set print as 2147483647, and with an empty id the
    // default account's full key ends in eight underscores. The name is the sub-account if there
    // is one, otherwise the account id.
    const Case cases[] = {
        {CAccountInfo(), "2147483647____2147483647____2147483647____",
         "2147483647____2147483647____2147483647________", ""},
        {account(1, 2, 3, "8001"), "1____2____3____8001", "1____2____3____8001____", "8001"},
        {account(1, 2, 3, "8001", "s1"), "1____2____3____8001", "1____2____3____8001____s1", "s1"},
        {account(-1, 0, 3, "8001"), "-1____0____3____8001", "-1____0____3____8001____", "8001"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.toBaseKey(), c.baseKey);
        EXPECT_EQ(c.a.toKey(), c.key);
        EXPECT_EQ(c.a.getAccountName(), c.name);
    }
}

TEST(AccountKey, FromKeyReadsFourOrFivePieces) {
    struct Case {
        const char* key;
        CAccountInfo expected;
    };
    // Fewer than four pieces give a default account, with nothing kept from the pieces that were
    // there. A fifth piece is the sub-account and later ones are dropped. Numbers are read from
    // their leading digits: "12x" gives 12 and "a" gives 0, without an error.
    const Case cases[] = {
        {"1____2____3____8001____", account(1, 2, 3, "8001")},
        {"1____2____3____8001", account(1, 2, 3, "8001")},
        {"1____2____3____8001____s1", account(1, 2, 3, "8001", "s1")},
        {"1____2____3____8001____s1____x", account(1, 2, 3, "8001", "s1")},
        {"1____2____3", CAccountInfo()},
        {"", CAccountInfo()},
        {"1____2____3____", CAccountInfo()},  // the trailing empty piece is not a piece
        {"a____2____3____8001", account(0, 2, 3, "8001")},
        {"12x____2____3____8001", account(12, 2, 3, "8001")},
        {"1________3____8001", account(1, 0, 3, "8001")},  // empty pieces between separators count
        {"1_____2____3____8001", account(1, 0, 3, "8001")},  // "_2" after the first four underscores
    };
    for (const Case& c : cases) {
        CAccountInfo parsed = CAccountInfo::fromKey(c.key);
        EXPECT_TRUE(parsed == c.expected) << c.key << " -> " << toDoc(parsed).jsonString();
    }
    // Parsing a record's key gives back everything but password and name.
    CAccountInfo full = account(5, 6, 7, "a1", "");
    // Both are set so that the empty values checked below really show that a key does not carry
    // them.
    full.m_strPassword = "pw";
    full.m_strAccountName = "name";
    CAccountInfo back = CAccountInfo::fromKey(full.toKey());
    // Compared by key, since == looks at every field and would fail on the password and name that
    // were lost.
    EXPECT_EQ(back.toKey(), full.toKey());
    EXPECT_EQ(back.m_strPassword, "");
    EXPECT_EQ(back.m_strAccountName, "");
}

TEST(AccountKey, OrderIgnoresPasswordAndName) {
    CAccountInfo a = account(1, 2, 3, "8001"), b = a;
    a.m_strPassword = "x";
    b.m_strAccountName = "y";
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    std::map<CAccountInfo, int> m;
    // Neither account is less than the other, so the map treats them as one key and the second
    // assignment replaces the value of the first. Code that needs to tell two passwords apart
    // cannot rely on such a map.
    m[a] = 1;
    m[b] = 2;
    EXPECT_EQ(m.size(), 1u);
    EXPECT_FALSE(a == b);  // equality compares every field

    // Platform, broker, type (signed), account id, sub-account: the first that differs decides.
    const CAccountInfo ascending[] = {account(-1, 9, 9, "z"), account(1, 1, 1, "z"), account(1, 2, 0, "z"),
                                      account(1, 2, 3, "8001"), account(1, 2, 3, "8001", "a"),
                                      account(1, 2, 3, "9")};
    // Checks each neighbouring pair both ways. The last pair shows that ids compare as text and
    // before the sub-account: "8001" comes before "9" although 9 is the smaller number, and the
    // sub-account "a" does not change that.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_TRUE(ascending[i] < ascending[i + 1]) << i;
        EXPECT_FALSE(ascending[i + 1] < ascending[i]) << i;
    }
}

TEST(AccountBson, SevenKeysInOrderPasswordOnlyWhenKept) {
    CAccountInfo a = account(1, 2, 3, "8001", "s1");
    a.m_strPassword = "secret";
    a.m_strAccountName = "zhang";
    // Blanking empties the password but keeps its key, so the document has the same seven keys in
    // the same places either way.
    EXPECT_EQ(toDoc(a, utils::Secrets::Blank).jsonString(),
              R"({ "m_nPlatformID" : 1, "m_nBrokerID" : 2, "m_nAccountType" : 3, "m_strAccountID" : "8001", )"
              R"("m_strPassword" : "", "m_strAccountName" : "zhang", "m_strSubAccount" : "s1" })");
    EXPECT_EQ(toDoc(a, utils::Secrets::Keep)["m_strPassword"].String(), "secret");

    // Readers take either form.
    EXPECT_TRUE(recordkit::fromDoc<CAccountInfo>(toDoc(a, utils::Secrets::Keep)) == a);
    // A blanked document reads back without an error, but the password is gone for good.
    EXPECT_EQ(recordkit::fromDoc<CAccountInfo>(toDoc(a, utils::Secrets::Blank)).m_strPassword, "");

    bson::BSONArrayBuilder arr;
    // No mode is given here, and the check on item 0 shows that the password is then blanked.
    // Keeping it has to be asked for, as the next call does.
    appendAccountInfo(arr, a);
    appendAccountInfo(arr, account(4, 5, 6, "7"), utils::Secrets::Keep);
    bson::BSONObj items = arr.arr();
    // A BSON array is a document whose keys are the positions as text, hence "0" and "1".
    EXPECT_EQ(items["0"].Obj()["m_strAccountID"].String(), "8001");
    EXPECT_EQ(items["0"].Obj()["m_strPassword"].String(), "");
    EXPECT_EQ(items["1"].Obj()["m_nPlatformID"].Int(), 4);
    EXPECT_EQ(items.nFields(), 2);
}

TEST(ClientKey, IdSeparatorUserName) {
    ClientInfo c;
    // A client without an id or a user name still gets a key: the unset number, then the separator
    // with nothing after it.
    EXPECT_EQ(makeClientKey(c), "2147483647____");
    c.m_nClientID = 7;
    c.m_strUserName = "zhang";
    EXPECT_EQ(makeClientKey(c), "7____zhang");
    // regex_match has to match the whole text, so this fixes the separator at four underscores and
    // three are not enough.
    EXPECT_TRUE(boost::regex_match("____", makeKeySeparatorRegex()));
    EXPECT_FALSE(boost::regex_match("___", makeKeySeparatorRegex()));
}
