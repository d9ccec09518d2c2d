/*
 * Checks how params texts turn into map entries, how "hbase.sync" gets its value, and how a record
 * derives its column, length and MD5. The parsing cases pin the rules for duplicates, blank
 * pieces, trimming and the cut of long pieces.
 */
#include "rulk/src/hcall.h"

#include <gtest/gtest.h>

namespace halcor::rulk {
namespace {

using Params = std::map<std::string, std::string>;

// The long keys probe both sides of the cut: 397 bytes plus "=v" make 399 and stay whole, while
// 398 plus "=v" make 400 and lose the "v", leaving an empty value that still counts as a part.
TEST(ParamsTest, ParsingTable) {
  struct Case {
    std::string text;
    Params want;
  } cases[] = {
      {"user.group = vip", {{"user.group", "vip"}}},
      {"a=b,a=c", {{"a", "b"}}},
      {"x=y=z", {}},
      {"", {}},
      {",,", {}},
      {"a=1,,b=2", {{"a", "1"}, {"b", "2"}}},
      {" k\t=\tv ,only", {{"k", "v"}}},
      {std::string(397, 'k') + "=v", {{std::string(397, 'k'), "v"}}},
      {std::string(398, 'k') + "=v", {{std::string(398, 'k'), ""}}},  // cut at 399 bytes
      {std::string(400, 'k') + "=v", {}},                             // no "=" left
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text.substr(0, 40));
    Params got;
    ParseParams(tc.text, got);
    EXPECT_EQ(got, tc.want);
  }
}

// A megabyte of one character never yields a piece of exactly two parts, so the map stays empty.
TEST(ParamsTest, AnyShapeParsesWithoutOverflow) {
  for (const std::string& text :
       {std::string(1 << 20, ','), std::string(1 << 20, '='), std::string(1 << 20, 'a')}) {
    Params got;
    ParseParams(text, got);
    EXPECT_TRUE(got.empty());
  }
}

// A value given in the params beats set_sync, which only fills the gap.
TEST(HCallTest, SyncAfterParsing) {
  struct Case {
    const char* params;
    bool sync;
    const char* want;
  } cases[] = {
      {"hbase.sync=false", true, "false"}, {nullptr, true, "true"}, {"a=b", false, "false"}};
  for (const auto& tc : cases) {
    HCall c;
    c.set_params(tc.params);
    c.set_sync(tc.sync);
    EXPECT_EQ(c.find_param("hbase.sync").value_or("<none>"), tc.want);
  }
  HCall none;
  none.set_params(nullptr);
  EXPECT_EQ(none.params_text(), "");
  EXPECT_FALSE(none.find_param("hbase.sync"));
}

TEST(HCallTest, KeysColumnAndData) {
  HCall c;
  const HbaseKeys k{"t", "r", "fam", "qual"};
  c.set_keys(k);
  EXPECT_EQ(c.column(), "fam:qual");
  c.set_data("", 0);
  EXPECT_EQ(c.length(), 0);
  EXPECT_EQ(c.md5(), "d41d8cd98f00b204e9800998ecf8427e");
  // The MD5 was already read once, so this also proves that new data discards the cached one.
  c.set_data(std::string("abc"));
  EXPECT_EQ(c.length(), 3);
  EXPECT_EQ(std::string(c.data(), 3), "abc");
  EXPECT_EQ(c.md5(), "900150983cd24fb0d6963f7d28e17f72");
  const HbaseKeys back = c.keys();
  EXPECT_STREQ(back.qualifier_, "qual");
}

}  // namespace
}  // namespace halcor::rulk
