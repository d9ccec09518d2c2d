/*
 * Checks the exact text the JSON writer and its helpers give for numbers, strings, broken UTF-8
 * and nested containers. Whole outputs are compared, so a changed spelling, a stray comma or a
 * lost escape shows.
 */
#include "base/compact_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(CompactJsonTest, NumbersTakeTheShortestRoundTripForm) {
  struct Case {
    double v;
    const char* want;
  };
  // 1e20 and 1e21, like 1e-6 and 1e-7, stand on either side of a switch between plain and exponent
  // form. The twenty-digit value keeps 17 digits and is filled up with zeros.
  const Case cases[] = {
      {1.50, "1.5"},
      {10, "10"},
      {0, "0"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789.125, "123456789.125"},
      {12345678901234567890.0, "12345678901234567000"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  // One string serves both refused values, so the last check shows that neither left text behind.
  std::string out;
  EXPECT_FALSE(AppendJsonNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendJsonNumber(out, std::nan("")));
  EXPECT_EQ(out, "");
}

TEST(CompactJsonTest, StringsEscapeMarkupControlAndBadBytes) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The literal with \xFF is split because b is a hex digit and would be read into the escape. The
  // explicit length 3 keeps what follows the NUL.
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"中文", "\"中文\""},
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {std::string("n\0l", 3), R"("n\u0000l")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CompactJson w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(CompactJsonTest, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(ToValidUtf8("ok\xFF\xFEz"), "ok\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(ToValidUtf8("é€😀"), "é€😀");
}

TEST(CompactJsonTest, NestedContainersHaveCommasOnlyBetweenMembers) {
  CompactJson w;
  w.BeginObject().Key("a").BeginArray().Int(1).Null().BeginObject().EndObject().EndArray();
  w.Key("b").Bool(false).Key("c").BeginArray().EndArray().Key("d").String("x").EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(), R"({"a":[1,null,{}],"b":false,"c":[],"d":"x"})");
  CompactJson bad;
  // The failure has to outlast EndArray, since ok() is asked only after the array is closed.
  bad.BeginArray().Number(std::numeric_limits<double>::infinity()).EndArray();
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace base
