/*
 * Checks the text helpers and the address conversions, largely through tables of input and
 * expected result, with SCOPED_TRACE naming the failing row. Blocks returned by the helpers go
 * through Take, which copies the text and frees the block, so one comparison both checks and
 * releases. A HeapSpy must be alive while the call under test runs, either to look at its heap
 * requests or to make them fail. The IPv6 functions are checked against fixed texts first and then
 * against each other on generated addresses.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "test/support/heap_spy.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

namespace {

using zarvo::testing::HeapSpy;

// Frees the block, so it may be called only once for each. NULL becomes "<null>", which lets a
// table expect a failure as plain text.
std::string Take(char* text) {
  std::string s = text == nullptr ? "<null>" : text;
  ZarvoMemory_DebugFree("t.c", 1, text);
  return s;
}

TEST(ZarvoStringTest, SnprintfCutsAndCounts) {
  char buf[16];
  // The filling makes a missing terminator show up, since the comparison would then read on into
  // the x bytes.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ZarvoSnprintf(buf, 8, "%s", "01234567890123456789"), 7);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(ZarvoSnprintf(buf, 16, "%d-%s", 42, "ab"), 5);
  EXPECT_STREQ(buf, "42-ab");
  // The marker shows that a zero or negative size leaves the buffer alone.
  buf[0] = 'q';
  EXPECT_EQ(ZarvoSnprintf(buf, 0, "abc"), 0);
  EXPECT_EQ(ZarvoSnprintf(buf, -3, "abc"), 0);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(ZarvoSnprintf(nullptr, 8, "abc"), 0);
}

TEST(ZarvoStringTest, CaseInsensitiveComparisonFoldsOnlyAsciiLetters) {
  EXPECT_EQ(ZarvoStricmp("Abc", "aBC"), 0);
  EXPECT_EQ(ZarvoStricmp("a", "b"), -1);
  EXPECT_EQ(ZarvoStricmp("b", "A"), 1);
  // The shorter text ends first, so the result is 'b' minus the terminator's 0, not just 1.
  EXPECT_EQ(ZarvoStricmp("ab", "a"), 'b');
  // These two characters lie 32 apart, as upper and lower case letters do, so a fold that simply
  // set that bit would call them equal.
  EXPECT_NE(ZarvoStricmp("[", "{"), 0);  // only A-Z fold
  EXPECT_EQ(ZarvoStrnicmp("HELLO world", "hello WORLD!", 11), 0);
  EXPECT_EQ(ZarvoStrnicmp("abc", "xyz", 0), 0);
  EXPECT_LT(ZarvoStrnicmp("abc", "abd", 3), 0);
}

TEST(ZarvoStringTest, BoundedSearchAndCopies) {
  const char area[] = "hello world";
  EXPECT_EQ(ZarvoStrnstr(area, "world", 11), area + 6);
  EXPECT_EQ(ZarvoStrnstr(area, "world", 10), nullptr);  // would pass the area
  EXPECT_EQ(ZarvoStrnstr(area, "", 11), area);
  EXPECT_EQ(ZarvoStrnstr(area, "xyz", 11), nullptr);
  EXPECT_EQ(ZarvoStrnstr(nullptr, "a", 3), nullptr);

  char dst[6];
  // The result is the length of the source, although only five characters and the terminator fit.
  EXPECT_EQ(ZarvoStrlcpy(dst, "abcdefgh", sizeof dst), 8);
  EXPECT_STREQ(dst, "abcde");
  EXPECT_EQ(ZarvoStrlcpy(dst, "ab", 0), 0);
  EXPECT_EQ(ZarvoStrlcpy(nullptr, "ab", 4), 0);

  EXPECT_STREQ(ZarvoStrsncpy(dst, "xyzxyzxyz", sizeof dst), "xyzxy");
  EXPECT_STREQ(ZarvoStrsncpy(dst, nullptr, sizeof dst), "");
  // A writable array, because with equal pointers the text is cut in place.
  char same[] = "abcdef";
  EXPECT_STREQ(ZarvoStrsncpy(same, same, 4), "abc");
  EXPECT_EQ(ZarvoStrsncpy(nullptr, "a", 4), nullptr);
}

TEST(ZarvoStringTest, StripMovesOverBlanksOnly) {
  char text[] = "  a b \t ";
  char* first = text;
  char* last = text + std::strlen(text) - 1;
  ZarvoStrstrip(&first, &last);
  EXPECT_EQ(first, text + 2);
  EXPECT_EQ(last, text + 6);  // the tab is not a blank
  char blanks[] = "   ";
  first = blanks;
  last = blanks + 2;
  ZarvoStrstrip(&first, &last);
  // Both pointers end on the last blank, not past it.
  EXPECT_EQ(first, last);
  ZarvoStrstrip(nullptr, &last);  // no crash
}

TEST(ZarvoStringTest, ItoaBasesSignsAndNewBlocks) {
  char buf[40];
  const struct {
    int32_t value;
    int base;
    const char* want;
  } cases[] = {
      {-255, 16, "ffffff01"},
      {-255, 10, "-255"},
      {0, 10, "0"},
      {INT32_MIN, 10, "-2147483648"},
      {INT32_MAX, 36, "zik0zj"},
      {5, 2, "101"},
      {-1, 2, "11111111111111111111111111111111"},
  };
  // Each row runs twice, into the caller's buffer and into a new block, so both paths must give
  // the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_STREQ(ZarvoItoa(c.value, buf, c.base), c.want);
    EXPECT_EQ(Take(ZarvoItoa(c.value, nullptr, c.base)), c.want);
  }
  EXPECT_EQ(ZarvoItoa(1, buf, 1), nullptr);
  EXPECT_EQ(ZarvoItoa(1, buf, 37), nullptr);
  EXPECT_EQ(ZarvoItoa(1, nullptr, 0), nullptr);
  // Created after the conversions above, so that only the next request is counted.
  HeapSpy spy;
  char* block = ZarvoItoa(-255, nullptr, 10);
  ASSERT_EQ(spy.Calls().size(), 1u);
  EXPECT_EQ(spy.Calls()[0].size, 16u);  // 5 bytes asked for, as a tagged block
  ZarvoMemory_DebugFree("t.c", 1, block);
}

TEST(ZarvoStringTest, DupSplitAndKeyValueLookup) {
  EXPECT_EQ(ZarvoStrdup(nullptr), nullptr);
  EXPECT_EQ(ZarvoStrdup(""), nullptr);
  EXPECT_EQ(Take(ZarvoStrdup("abc")), "abc");

  char* pieces[4] = {};
  // The blank piece between the commas and the empty one after the last comma take no slot.
  ASSERT_EQ(ZarvoStrSplit(" a , ,b ,", ',', pieces, 4), 2);
  EXPECT_EQ(Take(pieces[0]), "a");
  EXPECT_EQ(Take(pieces[1]), "b");
  ASSERT_EQ(ZarvoStrSplit("x,y,z", ',', pieces, 2), 2);  // stops when full
  EXPECT_EQ(Take(pieces[0]), "x");
  EXPECT_EQ(Take(pieces[1]), "y");
  EXPECT_EQ(ZarvoStrSplit(nullptr, ',', pieces, 4), 0);
  {
    // The spy's scope ends before Take frees the one piece that was stored.
    HeapSpy spy;
    spy.FailAfter(1);  // the later copies fail and are skipped
    ASSERT_EQ(ZarvoStrSplit("p,q,r", ',', pieces, 4), 1);
  }
  EXPECT_EQ(Take(pieces[0]), "p");

  const struct {
    const char* text;
    const char* key;
    const char* want;
  } kv[] = {
      {"x = 1 ; y = 2", "y", "2"},
      {"x = 1 ; y = 2", "x", "1"},
      {"x = 1 ; y = 2", "z", "<null>"},
      {"x = 1 ; y = 2", "X", "<null>"},  // case-sensitive
      {"y = ; y = 3", "y", "3"},         // an empty value is passed over
      {"x 1 ; y = 2", "y", "<null>"},    // a pair without '=' ends the scan
      {"a=b=c", "a", "b=c"},
  };
  for (const auto& c : kv) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.key);
    EXPECT_EQ(Take(ZarvoStrGetKVPairVal(c.text, '=', ';', c.key)), c.want);
  }
  EXPECT_EQ(ZarvoStrGetKVPairVal(nullptr, '=', ';', "y"), nullptr);
  EXPECT_EQ(ZarvoStrGetKVPairVal("y=1", '=', ';', nullptr), nullptr);
}

struct Pton4Case {
  const char* text;
  int bits;
  int bytes;  // bytes written
  unsigned char want[4];
};

TEST(ZarvoAddressTest, Pton4NetworkNumbers) {
  const Pton4Case cases[] = {
      {"10.1.2.3", 32, 4, {10, 1, 2, 3}},
      {"10", 8, 1, {10}},
      {"192.168", 24, 3, {192, 168, 0}},
      {"0x0a01", 16, 2, {10, 1}},
      {"0X0A01/24", 24, 3, {10, 1, 0}},
      {"224", 4, 1, {224}},
      {"224.1", 16, 2, {224, 1}},
      {"240", 32, 4, {240, 0, 0, 0}},
      {"10.0.0.0/8", 8, 4, {10, 0, 0, 0}},
      {"130", 16, 2, {130, 0}},
      {"1.2/32", 32, 4, {1, 2, 0, 0}},
      {"256.1.1.1", -1, 0, {}},
      {"1.2.3.4.5", -1, 0, {}},
      {"1..2", -1, 0, {}},
      {"1.2.", -1, 0, {}},
      {"1.2/33", -1, 0, {}},
      {"1.2/", -1, 0, {}},
      {"0x", -1, 0, {}},
      {"", -1, 0, {}},
      {"a.b", -1, 0, {}},
      {"1.2.3.4 ", -1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 0xee filling reveals a write past the expected bytes: "10" must change only the first
    // one.
    unsigned char out[4] = {0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(inet_pton4(c.text, out, 4), c.bits);
    // After a failure the output is not compared, as the parser stores bytes while it reads:
    // "1.2.3.4.5" has filled all four before it is refused.
    if (c.bits < 0) continue;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], i < c.bytes ? c.want[i] : 0xee) << i;
  }
  unsigned char small[2];
  EXPECT_EQ(inet_pton4("10.1.2.3", small, 2), -1);
  EXPECT_EQ(inet_pton4(nullptr, small, 2), -1);
}

TEST(ZarvoAddressTest, Pton6TextsAndPrefixes) {
  // Valid texts come first, then refused ones. "1:2:3:4:5:6:7::" passes because "::" still stands
  // for one group, while "1:2:3:4::5:6:7:8" already has eight groups and leaves it none.
  const struct {
    const char* text;
    int bits;
  } cases[] = {
      {"::1", 128},
      {"::", 128},
      {"fe80::/10", 10},
      {"1:2:3:4:5:6:7:8", 128},
      {"1:2:3:4:5:6:7::", 128},
      {"::2:3:4:5:6:7:8", 128},
      {"::ffff:1.2.3.4", 128},
      {"ABCD::eF01", 128},
      {"::/0", 0},
      {"1:2:3:4:5:6:1.2.3.4", 128},
      {"1:2:3", -1},
      {"::1/0128", -1},
      {"::1/129", -1},
      {"::1/", -1},
      {"1::2::3", -1},
      {":1::", -1},
      {"1:", -1},
      {"12345::", -1},
      {"1:2:3:4:5:6:7:8:9", -1},
      {"1:2:3:4::5:6:7:8", -1},
      {"::1.2.3", -1},
      {"::1.2.3.256", -1},
      {"1:2:3:4:5:6:7:1.2.3.4", -1},
      {"", -1},
      {"g::", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[16];
    EXPECT_EQ(inet_pton6(c.text, out, 16), c.bits);
  }
  unsigned char out[16];
  std::memset(out, 0xee, sizeof out);
  ASSERT_EQ(inet_pton6("::1", out, 16), 128);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(out[i], 0);
  EXPECT_EQ(out[15], 1);
  std::memset(out, 0xee, sizeof out);
  // Ten bits round up to two bytes, so a size of 2 is just enough.
  ASSERT_EQ(inet_pton6("fe80::/10", out, 2), 10);  // only the prefix's two bytes
  EXPECT_EQ(out[0], 0xfe);
  EXPECT_EQ(out[1], 0x80);
  // A full address needs 16 bytes, one more than offered.
  EXPECT_EQ(inet_pton6("::1", out, 15), -1);
}

// Takes at most eight groups, since each fills two of the 16 bytes, high byte first. Groups left
// out at the end stay zero.
std::string Ntop6(std::initializer_list<unsigned> groups) {
  unsigned char a[16] = {};
  int i = 0;
  for (unsigned g : groups) {
    a[i++] = static_cast<unsigned char>(g >> 8);
    a[i++] = static_cast<unsigned char>(g);
  }
  char buf[64];
  const char* s = inet_ntop6(a, buf, sizeof buf);
  return s == nullptr ? "<null>" : s;
}

TEST(ZarvoAddressTest, Ntop6ShortFormsAndDottedTails) {
  EXPECT_EQ(Ntop6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4");
  // Seven zero groups give a dotted tail unless the last group is 1, which the next check covers.
  EXPECT_EQ(Ntop6({0, 0, 0, 0, 0, 0, 0, 2}), "::0.0.0.2");
  EXPECT_EQ(Ntop6({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
  EXPECT_EQ(Ntop6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::1.2.3.4");
  EXPECT_EQ(Ntop6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  // The later run wins here because it is longer, three groups against two.
  EXPECT_EQ(Ntop6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3");
  EXPECT_EQ(Ntop6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4");     // tie: the first run
  EXPECT_EQ(Ntop6({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7");  // one zero group stays
  EXPECT_EQ(Ntop6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::");
  EXPECT_EQ(Ntop6({0xABCD, 0x0EF0, 0, 0, 0, 0, 0, 0xFFFF}), "abcd:ef0::ffff");

  const unsigned char v4[4] = {192, 168, 0, 1};
  char buf[16];
  EXPECT_STREQ(inet_ntop4(v4, buf, sizeof buf), "192.168.0.1");
  EXPECT_EQ(inet_ntop4(v4, buf, 11), nullptr);  // needs 12 with the terminator
  unsigned char a[16] = {};
  // Even the shortest text, "::", needs three bytes with its terminator.
  EXPECT_EQ(inet_ntop6(a, buf, 2), nullptr);
  EXPECT_EQ(inet_ntop6(nullptr, buf, sizeof buf), nullptr);
}

TEST(ZarvoAddressTest, Ntop6ThenPton6GivesTheSameBytes) {
  // A fixed seed gives the same addresses on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    unsigned char a[16];
    // Mostly zero groups, so that runs, ties and the dotted forms all occur.
    for (int g = 0; g < 8; ++g) {
      const unsigned kind = rng() % 4;
      // Half of the groups are zero, a quarter are 0xffff or 1, the values that the dotted forms
      // test for, and the rest are arbitrary.
      const unsigned v = kind < 2 ? 0 : kind == 2 ? (rng() % 3 == 0 ? 0xffff : 1) : rng() & 0xffff;
      a[2 * g] = static_cast<unsigned char>(v >> 8);
      a[2 * g + 1] = static_cast<unsigned char>(v);
    }
    char text[64];
    ASSERT_NE(inet_ntop6(a, text, sizeof text), nullptr);
    unsigned char back[16];
    // The text carries no /bits, so the parser must report the full 128. The address is printed
    // when a check fails.
    ASSERT_EQ(inet_pton6(text, back, 16), 128) << text;
    ASSERT_EQ(std::memcmp(a, back, 16), 0) << text;
  }
}

}  // namespace
