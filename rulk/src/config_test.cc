/*
 * Checks how INI text becomes typed settings: loading, look-up, logger defaults, copying and
 * comparing, plus the string and path helpers. Text enters through load_config (a file), load_text
 * (a string) or CfgMngr, and values are read back by "section.key". A load reports 0 or -1; a
 * look-up that finds nothing gives the caller's default or null. Files have relative names because
 * the suite first enters one scratch directory, which its tests share.
 */
#include "rulk/src/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rulk/src/rulk_testing.h"

namespace halcor::rulk {
namespace {

using config::INIConfig;
using rulk_testing::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rulk_testing::EnterScratchDir("rulk_config"); }
};

TEST_F(ConfigTest, ValuesConvertOrGiveTheDefault) {
  WriteFile("keys.cfg",
            "[rulk]\nconn_max_size = abc\nasync_workers =  7  \nendpoint_sleep_interval = 7x\n"
            "service_name = hbase\n[flags]\nt = true\nf = 0\nbad = yes\n");
  INIConfig c;
  ASSERT_EQ(c.load_config("keys.cfg"), 0);
  struct Case {
    const char* key;
    int def;
    int want;
  } cases[] = {{"rulk.conn_max_size", 50, 50},
               {"rulk.async_workers", 16, 7},
               {"rulk.endpoint_sleep_interval", 5000, 5000},
               {"rulk.missing", 3, 3},
               {"nosection", 9, 9}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(c.get_int_val(tc.key, tc.def), tc.want);
  }
  // Each default here is the opposite of the stored value, so a getter that merely returned its
  // default would fail.
  EXPECT_TRUE(c.get_bool_val("flags.t", false));
  EXPECT_FALSE(c.get_bool_val("flags.f", true));
  EXPECT_TRUE(c.get_bool_val("flags.bad", true));
  std::string out = "kept";
  EXPECT_EQ(c.get_str_val("rulk.none", out), nullptr);
  EXPECT_EQ(out, "kept");
  ASSERT_NE(c.get_str_val("rulk.service_name", out), nullptr);
  EXPECT_EQ(out, "hbase");
}

TEST_F(ConfigTest, NotIniFailsWithTheReadersMessage) {
  // In order: a repeated section, a repeated key, a line without "=", an empty key, an unclosed
  // section header.
  const char* bad[] = {"[rulk]\na=1\n[rulk]\nb=2\n", "[rulk]\na=1\na=2\n", "[rulk]\nnoequals\n",
                       "[rulk]\n=value\n", "[rulk\na=1\n"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    WriteFile("bad.cfg", text);
    INIConfig c;
    c.set_str_val("old.key", "x");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.load_config("bad.cfg"), -1);
    // Ends the capture on every pass; gtest allows only one stderr capture at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Load config: bad.cfg failed, exception: ", 0), 0u) << err;
    std::string out;
    EXPECT_EQ(c.get_str_val("old.key", out), nullptr);  // cleared first
  }
}

TEST_F(ConfigTest, BinaryLinesParseOrFailNeverOverflow) {
  std::string text = "[rulk]\nkey=";
  // A newline would end the value early, so it becomes 'x' and the other 255 byte values, NUL
  // included, stay on one line.
  for (int i = 0; i < 256; ++i) text.push_back(static_cast<char>(i == '\n' ? 'x' : i));
  text += "\n";
  INIConfig c;
  ::testing::internal::CaptureStderr();
  const int rc = c.load_text(text, "binary");
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rc == 0 || rc == -1);
}

TEST_F(ConfigTest, ManagerRefusesMissingFilesAndDirectories) {
  CfgMngr m;
  EXPECT_EQ(m.load("no-such.cfg"), -1);
  ::mkdir("adir", 0755);
  EXPECT_EQ(m.load("adir"), -1);
  WriteFile("ok.cfg", "[rulk]\nservice_tag = t\n");
  EXPECT_EQ(m.load("ok.cfg"), 0);
  std::string out;
  EXPECT_NE(m.store().get_str_val("rulk.service_tag", out), nullptr);
}

TEST_F(ConfigTest, LoggerSettingsFromTheSection) {
  INIConfig empty;
  const LoggerSettings d = load_logger_cfg(empty);
  EXPECT_EQ(d.level, 4);
  EXPECT_EQ(d.console_level, 4);
  EXPECT_EQ(d.output, 1);
  EXPECT_EQ(d.perfthres, 1);
  EXPECT_EQ(d.file, "qorv.log");
  EXPECT_EQ(d.title, "Qorv RULK Library Log");
  EXPECT_EQ(d.maxsize, 10485760);
  EXPECT_EQ(d.maxcount, 20);

  INIConfig c;
  ASSERT_EQ(c.load_text("[logger]\nlevel=33\nmaxsize=1000\nmaxcount=0\ntitle=\nfile=x.log\n", "t"),
            0);
  const LoggerSettings s = load_logger_cfg(c);
  EXPECT_EQ(s.level, 33);
  // console_level is not in the text and follows level, so it is 33 here rather than the default
  // 4.
  EXPECT_EQ(s.console_level, 33);
  // Too small a maxsize is raised to a floor (1000 becomes 81920), whereas a zero maxcount or an
  // empty title falls back to its default.
  EXPECT_EQ(s.maxsize, 81920);
  EXPECT_EQ(s.maxcount, 20);
  EXPECT_EQ(s.title, "Qorv RULK Library Log");
  EXPECT_EQ(s.file, "x.log");
}

TEST_F(ConfigTest, CompareAndCopy) {
  INIConfig a;
  ASSERT_EQ(a.load_text("[s]\nk=1\nj=2\n[t]\nx=y\n", "a"), 0);
  INIConfig b;
  b.set_str_val("stale.key", "gone");
  a.config_copy(b);
  std::string out;
  EXPECT_EQ(b.get_str_val("stale.key", out), nullptr);
  EXPECT_EQ(a.compare(b), 1);
  b.set_str_val("s.new", "v");  // keys only the other has are not looked at
  EXPECT_EQ(a.compare(b), 1);
  b.set_str_val("s.k", "changed");
  EXPECT_EQ(a.compare(b), 0);

  // Names that hold "." themselves (an INI key "x.y", a key "]." outside any section).
  INIConfig dotted;
  ASSERT_EQ(dotted.load_text("]. = v\n[s.t]\nx.y = 1\n", "d"), 0);
  INIConfig copy;
  dotted.config_copy(copy);
  EXPECT_EQ(dotted.compare(copy), 1);
  copy.set_str_val("s.", "ignored");
  copy.set_str_val("..", "ignored");
  // compare walks the left side's keys, so had "s." or ".." counted as keys of copy, their absence
  // from dotted would give 0.
  EXPECT_EQ(copy.compare(dotted), 1);
}

TEST_F(ConfigTest, SplitTokensCutsTrimsAndKeepsEmptyPieces) {
  std::vector<std::string> out;
  split_tokens(" a ,, b", out, ",", true, false);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b"}));
  out.clear();
  split_tokens(" a ,, b", out, ",", true, true);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  out.clear();
  split_tokens(std::string(1000, 'z'), out, ",", true, false);
  ASSERT_EQ(out.size(), 1u);
  // An overlong piece is cut to 399 characters and the other 601 are dropped, not carried into a
  // second piece.
  EXPECT_EQ(out[0].size(), 399u);
}

TEST_F(ConfigTest, PathHelpers) {
  // The literal holds two backslashes; a run of either separator collapses into one '/'.
  std::string p = "/tmp//a\\\\b/";
  normalize_path(p, '/');
  EXPECT_EQ(p, "/tmp/a/b/");
  std::string d = "/tmp";
  normalize_path(d, '/');
  EXPECT_EQ(d, "/tmp/");
  const std::string bin = get_bin_pathname();
  ASSERT_FALSE(bin.empty());
  EXPECT_EQ(bin.back(), '/');
}

}  // namespace
}  // namespace halcor::rulk
