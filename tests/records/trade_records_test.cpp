// The service trade records and the helpers defined with them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/Numeric.h"

using namespace zaduviriv;

TEST(Helpers, JoinMessagesSkipsEmptySides) {
    struct Case {
        const char *a, *b, *joined;
    };
    const Case cases[] = {{"x", "", "x"}, {"", "y", "y"}, {"x", "y", "x,y"}, {"", "", ""}};
    for (const Case& c : cases) EXPECT_EQ(joinMessages(c.a, c.b), c.joined) << c.a << "|" << c.b;
    EXPECT_EQ(joinMessages(joinMessages("a", "b"), "c"), "a,b,c");
}

TEST(Helpers, ComparisonsUseTheOneMillionthTolerance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(isGreater(1.0000005, 1.0));
    EXPECT_TRUE(isGreater(1.000002, 1.0));
    EXPECT_FALSE(isGreater(1.0, 1.000002));
    EXPECT_FALSE(isGreater(nan, 0.0));
    EXPECT_FALSE(isGreater(0.0, nan));
    EXPECT_FALSE(isPositive(0.000001));
    EXPECT_TRUE(isPositive(0.000002));
    EXPECT_FALSE(isPositive(-5.0));
    EXPECT_FALSE(isPositive(nan));
}

TEST(Helpers, OnlyTheLargestDoubleIsUnset) {
    const double maxD = std::numeric_limits<double>::max();
    EXPECT_TRUE(isUnsetDouble(maxD));
    EXPECT_FALSE(isUnsetDouble(-maxD));
    EXPECT_FALSE(isUnsetDouble(std::nextafter(maxD, 0.0)));
    EXPECT_FALSE(isUnsetDouble(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(isUnsetDouble(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(isUnsetDouble(0.0));
}
