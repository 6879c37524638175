#include <gtest/gtest.h>

#include <string>

#include "utils/CodePage.h"

namespace {

TEST(CodePage, ConvertsBothWays) {
    struct Case {
        std::string gbk;  // narrow literals are GBK in this build
        std::string utf8;
    } cases[] = {
        {"连接正常", u8"连接正常"},
        {"mixed 文本 123", u8"mixed 文本 123"},
        {"\x80", u8"€"},     // one GBK byte that grows to three UTF-8 bytes
        {"€€€€", u8"€€€€"},
        {"縗\"", u8"縗\""},  // lead byte 0xBF, trail byte 0x5C (a backslash on its own)
    };
    for (const Case& c : cases) {
        std::string text = c.gbk;
        ASSERT_EQ(0, utils::gbkToUtf8(text)) << c.utf8;
        EXPECT_EQ(c.utf8, text);
        ASSERT_EQ(0, utils::utf8ToGbk(text)) << c.utf8;
        EXPECT_EQ(c.gbk, text);
    }
    std::string text = "连接正常";
    EXPECT_EQ(8u, text.size());
    utils::gbkToUtf8(text);
    EXPECT_EQ(12u, text.size());
}

TEST(CodePage, InvalidInputFailsAndLeavesTheTextUnchanged) {
    struct Case {
        int (*convert)(std::string&);
        std::string text;
    } cases[] = {
        {utils::gbkToUtf8, "ab\xBF\x22"},     // 0x22 is no GBK trail byte
        {utils::gbkToUtf8, "ab\xC1"},         // lead byte cut off at the end
        {utils::gbkToUtf8, "\xFF\xFF"},
        {utils::utf8ToGbk, "ab\xE8\xBF"},     // UTF-8 sequence cut off at the end
        {utils::utf8ToGbk, "\xFF"},
        {utils::utf8ToGbk, "\xC0\xAF"},       // overlong '/'
        {utils::utf8ToGbk, u8"a😀"},          // no GBK counterpart
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(-1, c.convert(text));
        EXPECT_EQ(c.text, text);
    }
}

TEST(CodePage, EmptyTextIsASuccess) {
    std::string text;
    EXPECT_EQ(0, utils::gbkToUtf8(text));
    EXPECT_EQ(0, utils::utf8ToGbk(text));
    EXPECT_TRUE(text.empty());
}

}  // namespace
