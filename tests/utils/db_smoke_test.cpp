// The throwaway database of the test script is reachable and carries GBK-converted Chinese text.
// A missing database fails: it is never skipped.
#include <gtest/gtest.h>
#include <iconv.h>
#include <mysql.h>

#include <cstdlib>
#include <string>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // Building a std::string from a null pointer is undefined, so an unset variable becomes an
    // empty string.
    return v ? v : "";
}

std::string convert(const char* from, const char* to, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Four output bytes per input byte, plus four, leaves ample room: the 8 GBK bytes used below
    // get 36 and fill 12.
    std::string out(in.size() * 4 + 4, '\0');
    // iconv takes a non-const pointer to its input but only reads through it.
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    EXPECT_NE(r, static_cast<size_t>(-1));
    // iconv lowers dstLeft by what it wrote, so 36 - 24 keeps 12 bytes.
    out.resize(out.size() - dstLeft);
    return out;
}

}  // namespace

TEST(DatabaseSmoke, WritesAndReadsGbkConvertedText) {
    ASSERT_FALSE(env("KR_MYSQL_PORT").empty()) << "the test script must start the database";
    MYSQL* db = mysql_init(nullptr);
    ASSERT_NE(nullptr, db);
    ASSERT_NE(nullptr, mysql_real_connect(db, env("KR_MYSQL_HOST").c_str(), env("KR_MYSQL_USER").c_str(),
                                          env("KR_MYSQL_PASSWORD").c_str(), env("KR_MYSQL_DB").c_str(),
                                          static_cast<unsigned>(std::atoi(env("KR_MYSQL_PORT").c_str())),
                                          nullptr, 0))
        << mysql_error(db);
    // Tells the server that statements and results on this connection are UTF-8; without it the
    // bytes could be read in another character set.
    ASSERT_EQ(0, mysql_set_character_set(db, "utf8mb4"));
    ASSERT_EQ(0, mysql_query(db, "CREATE TABLE IF NOT EXISTS smoke (id INT PRIMARY KEY, txt VARCHAR(64))"));
    // A run that stopped before the final DROP leaves its row behind, and id 1 would then collide
    // with the insert.
    ASSERT_EQ(0, mysql_query(db, "DELETE FROM smoke"));

    const std::string gbk = "连接正常";  // GBK in the program
    const std::string utf8 = convert("GBK", "UTF-8", gbk);
    EXPECT_EQ(12u, utf8.size());
    std::string sql = "INSERT INTO smoke VALUES (1, '" + utf8 + "')";
    ASSERT_EQ(0, mysql_query(db, sql.c_str())) << mysql_error(db);

    ASSERT_EQ(0, mysql_query(db, "SELECT txt, CHAR_LENGTH(txt) FROM smoke WHERE id = 1"));
    MYSQL_RES* res = mysql_store_result(db);
    ASSERT_NE(nullptr, res);
    MYSQL_ROW row = mysql_fetch_row(res);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(gbk, convert("UTF-8", "GBK", row[0]));
    // Four characters, not 12 bytes: the server understood the text as UTF-8.
    EXPECT_STREQ("4", row[1]);
    // The row points into this result, so it is freed only after the last use of row.
    mysql_free_result(res);
    mysql_query(db, "DROP TABLE smoke");
    mysql_close(db);
}
