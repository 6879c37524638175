/*
 * Checks how error codes become BSON objects that hold the code and its GBK text. makeError looks
 * the text up in the table behind CErrorTable::instance(), which insert changes for later lookups
 * in the process.
 */
#include <gtest/gtest.h>

#include "utils/ErrorTable.h"

TEST(ErrorTable, FrameworkCodesCarryTheirGbkTexts) {
    bson::BSONObj e = utils::makeError(200003);
    EXPECT_EQ("{ \"ErrorID\" : 200003, \"ErrorMsg\" : \"超时\" }", e.jsonString());
    // Callers get exactly two fields, with the code first.
    ASSERT_EQ(2, e.nFields());
    EXPECT_STREQ("ErrorID", e.firstElement().fieldName());
    // GBK bytes of the text, not UTF-8.
    EXPECT_EQ(std::string("\xb3\xac\xca\xb1"), e["ErrorMsg"].String());

    const std::pair<int, const char*> table[] = {
        {0, "成功"},       {200000, "未建立连接"}, {200001, "未登录"},        {200002, "初始化未完成"},
        {200004, "未找到账号"}, {200005, "未找到处理函数"}};
    for (const auto& [code, text] : table) {
        bson::BSONObj o = utils::makeError(code);
        EXPECT_EQ(code, o["ErrorID"].Int());
        EXPECT_EQ(text, o["ErrorMsg"].String());
    }
}

TEST(ErrorTable, UnknownCodeGivesEmptyTextAndInsertReplaces) {
    bson::BSONObj e = utils::makeError(12345);
    EXPECT_EQ(12345, e["ErrorID"].Int());
    EXPECT_EQ("", e["ErrorMsg"].String());

    bson::BSONObj t = utils::makeErrorText("未知错误");
    // An error made from text alone carries the fixed code 300000.
    EXPECT_EQ(300000, t["ErrorID"].Int());
    EXPECT_EQ("未知错误", t["ErrorMsg"].String());

    utils::CErrorTable::instance()->insert(777001, "a");
    utils::CErrorTable::instance()->insert(777001, "b");
    EXPECT_EQ("b", utils::makeError(777001)["ErrorMsg"].String());
    // The fallback is returned for a code that has no entry.
    EXPECT_EQ("dflt", utils::CErrorTable::instance()->message(777002, "dflt"));
}
