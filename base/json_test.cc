/*
 * Pins the exact output of the JSON string writer in both HTML modes, and the code point and
 * length decoded from single UTF-8 sequences. Table rows carry a name that labels a failure. The
 * two parts meet in the bad-input rows: the decoder's length of 1 is what yields one replacement
 * per bad byte in the escaped text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Case {
  const char* name;
  // A std::string, so that a row can hold a NUL byte by giving its length.
  std::string in;
  const char* plain;      // html_safe = false
  const char* html_safe;  // html_safe = true
};

// In the bytes C3 28 the lead byte fails alone, and the bracket after it survives.
TEST(JsonEscapeTest, Table) {
  const Case cases[] = {
      {"empty", "", R"("")", R"("")"},
      {"short escapes", "a\"b\\c\nd\re\tf", R"("a\"b\\c\nd\re\tf")", R"("a\"b\\c\nd\re\tf")"},
      {"other control bytes", std::string("\x01\x1f\0z", 4), R"("\u0001\u001f\u0000z")",
       R"("\u0001\u001f\u0000z")"},
      {"html characters", "<a href=x>&</a>", R"("<a href=x>&</a>")",
       R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"valid UTF-8 kept", "h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"",
       "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"line and paragraph separators", "\xe2\x80\xa8|\xe2\x80\xa9",
       "\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
      {"invalid bytes, one replacement each", "a\xff\xc3(\x80", R"("a\ufffd\ufffd(\ufffd")",
       R"("a\ufffd\ufffd(\ufffd")"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated at the end", "x\xe4\xb8", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonEscape(c.in, false), c.plain);
    EXPECT_EQ(JsonEscape(c.in, true), c.html_safe);
  }
}

// F4 8F BF BF is exactly 0x10FFFF; F4 90 80 80 would be 0x110000, one past the limit.
TEST(DecodeUtf8Test, CodePointsAndBadSequences) {
  struct {
    const char* name;
    std::string in;
    int32_t cp;
    std::size_t n;
  } cases[] = {
      {"ASCII", "A", 'A', 1},
      {"two bytes", "\xc3\xa9", 0xE9, 2},
      {"three bytes", "\xe4\xb8\xad", 0x4E2D, 3},
      {"four bytes, the highest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"stray continuation byte", "\x80", -1, 1},
      {"lead byte without a sequence", "\xff", -1, 1},
      {"continuation missing", "\xc3(", -1, 1},
      {"cut by the end", "\xe4\xb8", -1, 1},
      {"overlong", "\xc0\xaf", -1, 1},
      {"surrogate", "\xed\xa0\x80", -1, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 0, a length the decoder does not report, so an unwritten output fails the check.
    std::size_t n = 0;
    EXPECT_EQ(DecodeUtf8(c.in, 0, &n), c.cp);
    EXPECT_EQ(n, c.n);
  }
  std::size_t n = 0;
  EXPECT_EQ(DecodeUtf8("ab\xc3\xa9", 2, &n), 0xE9);  // read at an offset
  EXPECT_EQ(n, 2u);
}

// The prefix has to remain, since the function appends and does not clear.
TEST(JsonEscapeTest, AppendsAfterExistingText) {
  std::string out = "{\"k\":";
  AppendJsonString(out, "v<", true);
  EXPECT_EQ(out, R"({"k":"v\u003c")");
}

}  // namespace
}  // namespace base
