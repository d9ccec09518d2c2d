/*
 * Checks the settings record and its file reader: defaults, copying, parsing, and the two text
 * helpers beneath them. The parse tests write a small settings file into a temporary directory,
 * run parse_log_cfg() on it and compare the fields of the record. Most parse rules sit in one
 * table whose rows each start from a fresh record. The remaining tests cover what needs a
 * different start: a missing file, a second read and a path that is too long.
 */
#include "rulk/src/common/log_cfg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "test/support/temp_dir.h"

namespace rulk::common {
namespace {

using Cfg = Log_Cfg_T<Log_Cfg_Heap_Reg, Log_Cfg>;
using Strings = std::vector<std::string>;

// Binary mode keeps the bytes as given, so the case with CR LF line ends really tests them. The
// temporary stream closes at the end of the statement, before the parser opens the file.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LogCfgTest, DefaultsAndTheFileTitleModeForm) {
  const Cfg c;
  EXPECT_STREQ(c.get_file(), "qorv.log");
  EXPECT_STREQ(c.get_title(), "Running Information");
  // 0xA00000 is 10 * 1024 * 1024, which is 10485760.
  EXPECT_EQ(c.get_maxsize(), 10485760);
  EXPECT_EQ(c.get_maxcount(), 20);
  EXPECT_EQ(c.get_output(), 1);
  EXPECT_EQ(c.get_level(), 7);
  EXPECT_EQ(c.get_console_level(), 7);
  EXPECT_EQ(c.get_style(), 255);
  EXPECT_EQ(c.get_subjects(), -1);
  EXPECT_FALSE(c.get_overwrite());
  EXPECT_FALSE(c.get_flush());
  EXPECT_TRUE(c.get_head());
  EXPECT_FALSE(c.get_cf_asyn());
  EXPECT_STREQ(c.get_locale(), ".ACP");
  EXPECT_STREQ(c.get_config_path(), "");
  EXPECT_EQ(c.section, "logger");
  EXPECT_EQ(c.get_mode(), 0);
  EXPECT_EQ(c.get_perfthres(), 0);
  EXPECT_EQ(c.get_charset(), 0);
  EXPECT_EQ(c.get_module(), 0u);
  EXPECT_STREQ(c.get_server(), "");

  for (int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    const Cfg m("x.log", nullptr, mode);
    EXPECT_EQ(m.file, "x.log");
    EXPECT_EQ(m.title, "Running Information");
    // Modes 1 and 3 replace the default style 255 with 256, the raw style; modes 0 and 2 leave it.
    EXPECT_EQ(m.style, (mode == 1 || mode == 3) ? 256 : 255);
  }
}

TEST(LogCfgTest, CopyTakesTheListedFieldsOnly) {
  Cfg src("src.log", "Source", 2);
  // The values set here differ from the defaults, so a field that the copy misses shows up as its
  // default in dst.
  src.maxsize = 123456;
  src.maxcount = 3;
  src.overwrite = true;
  src.output = 3;
  src.level = 63;
  src.style = 61;
  src.subjects = 5;
  src.flush = true;
  src.head = false;
  src.locale = "C";
  src.console_level = 1;
  src.charset = 1;
  src.cf_asyn = true;
  src.cache_size = 9;
  src.thr_vip = true;
  src.reserved_flag = true;
  src.open_millis = 77;
  src.include = {"a"};
  src.exclude = {"b"};
  src.config_path = "/etc/x.cfg";
  src.section = "other";
  src.perfthres = 50;
  src.server = "srv";

  Cfg dst;
  // Starts at a value other than 0 because the copy resets this field instead of taking it from
  // the source.
  dst.config_mtime = 42;
  dst.copy_log_cfg(&src);
  EXPECT_EQ(dst.file, "src.log");
  EXPECT_EQ(dst.title, "Source");
  EXPECT_EQ(dst.mode, 2);
  EXPECT_EQ(dst.maxsize, 123456);
  EXPECT_EQ(dst.maxcount, 3);
  EXPECT_TRUE(dst.overwrite);
  EXPECT_EQ(dst.output, 3);
  EXPECT_EQ(dst.level, 63);
  EXPECT_EQ(dst.style, 61);
  EXPECT_EQ(dst.subjects, 5);
  EXPECT_TRUE(dst.flush);
  EXPECT_FALSE(dst.head);
  EXPECT_EQ(dst.locale, "C");
  EXPECT_EQ(dst.console_level, 1);
  EXPECT_EQ(dst.charset, 1);
  EXPECT_TRUE(dst.cf_asyn);
  EXPECT_EQ(dst.cache_size, 9);
  EXPECT_TRUE(dst.thr_vip);
  EXPECT_TRUE(dst.reserved_flag);
  EXPECT_EQ(dst.open_millis, 77);
  EXPECT_EQ(dst.config_mtime, 0);
  // Not copied.
  EXPECT_TRUE(dst.include.empty());
  EXPECT_TRUE(dst.exclude.empty());
  EXPECT_EQ(dst.config_path, "");
  EXPECT_EQ(dst.section, "logger");
  EXPECT_EQ(dst.perfthres, 0);
  EXPECT_EQ(dst.server, "");

  Cfg same = dst;
  dst.copy_log_cfg(nullptr);
  EXPECT_EQ(dst.level, same.level);
}

// One row of the parse table: name labels a failure, ini is the whole file text, and check looks
// at a record that held the defaults before the parse.
struct ParseCase {
  const char* name;
  std::string ini;
  std::function<void(const Cfg&)> check;
};

TEST(LogCfgTest, ParseSettingsTable) {
  // Longer than both the 999-byte line piece and the 400-byte value limit, so both cuts take part
  // in the last case.
  const std::string long_value(2000, 'x');
  const ParseCase cases[] = {
      {"level word", "[logger]\nlevel=debug\n",
       [](const Cfg& c) {
         // "debug" reads as number 0, which sends it to the word table, where it is 63. Without a
         // console_level key, the console then takes the same level.
         EXPECT_EQ(c.level, 63);
         EXPECT_EQ(c.console_level, 63);
       }},
      {"level hex", "[logger]\nlevel=0x3f\n", [](const Cfg& c) { EXPECT_EQ(c.level, 63); }},
      {"level none", "[logger]\nlevel=none\n",
       [](const Cfg& c) {
         EXPECT_EQ(c.level, 0);
         EXPECT_EQ(c.console_level, 0);
       }},
      {"console word", "[logger]\nlevel=8\nconsole_level=warning\n",
       [](const Cfg& c) {
         // A number other than 0 skips the word table, so 8 stays. The console has its own key
         // here, and "warning" gives 7 instead of following the level.
         EXPECT_EQ(c.level, 8);
         EXPECT_EQ(c.console_level, 7);
       }},
      {"style none", "[logger]\nstyle=none\n", [](const Cfg& c) { EXPECT_EQ(c.style, 256); }},
      {"style long", "[logger]\nstyle=long\n", [](const Cfg& c) { EXPECT_EQ(c.style, 126); }},
      {"style number", "[logger]\nstyle=61\n", [](const Cfg& c) { EXPECT_EQ(c.style, 61); }},
      {"style unknown word keeps the number", "[logger]\nstyle=7th\n",
       [](const Cfg& c) { EXPECT_EQ(c.style, 7); }},
      {"charset out of range", "[logger]\ncharset=5\n",
       [](const Cfg& c) { EXPECT_EQ(c.charset, 0); }},
      {"charset in range", "[logger]\ncharset=2\n", [](const Cfg& c) { EXPECT_EQ(c.charset, 2); }},
      {"maxsize floor", "[logger]\nmaxsize=1000\n",
       [](const Cfg& c) { EXPECT_EQ(c.maxsize, 81920); }},
      {"octal", "[logger]\nmaxcount=010\n", [](const Cfg& c) { EXPECT_EQ(c.maxcount, 8); }},
      {"no number", "[logger]\nmaxcount=abc\n", [](const Cfg& c) { EXPECT_EQ(c.maxcount, 0); }},
      {"include list", "[logger]\ninclude=ERR; db ,,net\n",
       [](const Cfg& c) {
         // Both ';' and ',' split, blanks around "db" go, and the empty piece between the two
         // commas is dropped.
         EXPECT_EQ(c.include, (Strings{"ERR", "db", "net"}));
       }},
      {"exclude quoted", "[logger]\nexclude=\"a;b\",c\n",
       [](const Cfg& c) {
         // The ';' inside the quotes does not split, and the quote characters remain part of the
         // entry.
         EXPECT_EQ(c.exclude, (Strings{"\"a;b\"", "c"}));
       }},
      {"case of key and section", "[LOGGER]\nLevel=8\n",
       [](const Cfg& c) { EXPECT_EQ(c.level, 8); }},
      {"a=b=c gives b", "[logger]\ntitle=b=c\n", [](const Cfg& c) { EXPECT_EQ(c.title, "b"); }},
      {"comments", "[logger]\n#level=8\n;level=8\n  # level=8\n",
       [](const Cfg& c) { EXPECT_EQ(c.level, 7); }},
      {"header without ] is a key line", "[logger]\n[broken\nlevel=8\n",
       [](const Cfg& c) { EXPECT_EQ(c.level, 8); }},
      {"other section", "[other]\nlevel=8\n[logger]\n",
       [](const Cfg& c) { EXPECT_EQ(c.level, 7); }},
      {"before any section", "level=8\n[logger]\n", [](const Cfg& c) { EXPECT_EQ(c.level, 7); }},
      {"blanks and CR", "[logger]\r\n  output = 3 \r\n  file = a b.log \r\n",
       [](const Cfg& c) {
         // The CR counts as a blank because its code is 13, so it is stripped with the spaces; the
         // space inside "a b.log" stays.
         EXPECT_EQ(c.output, 3);
         EXPECT_EQ(c.file, "a b.log");
       }},
      {"empty value is not present", "[logger]\nlevel=\noverwrite=1\nflush=1\n",
       [](const Cfg& c) {
         // The empty level leaves the default 7, and the reader goes on to find the other keys.
         EXPECT_EQ(c.level, 7);
         EXPECT_TRUE(c.overwrite);
         EXPECT_TRUE(c.flush);
       }},
      {"every other key",
       "[logger]\nsubjects=3\nmode=1\nhead=0\nlocale=C\nperfthres=5\n"
       "server=s\ncf_asyn=1\ncache_size=4\nthr_vip=1\n",
       [](const Cfg& c) {
         EXPECT_EQ(c.subjects, 3);
         EXPECT_EQ(c.mode, 1);
         EXPECT_FALSE(c.head);
         EXPECT_EQ(c.locale, "C");
         EXPECT_EQ(c.perfthres, 5);
         EXPECT_EQ(c.server, "s");
         EXPECT_TRUE(c.cf_asyn);
         EXPECT_EQ(c.cache_size, 4);
         EXPECT_TRUE(c.thr_vip);
       }},
      // A line is read in pieces of 999 bytes and a value piece is cut to 400.
      {"long line", "[logger]\ntitle=" + long_value + "\n",
       [](const Cfg& c) { EXPECT_EQ(c.title, std::string(400, 'x')); }},
  };
  ::test::TempDir dir;
  const std::string path = dir.path() + "/log.cfg";
  for (const ParseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteFile(path, tc.ini);
    // A new record for each row: values not named in the file keep what they had, so a reused
    // record would carry settings from one case to the next.
    Cfg c;
    ASSERT_EQ(c.parse_log_cfg("logger", path.c_str()), 0);
    EXPECT_EQ(c.config_path, path);
    // The file exists, so its modification time is recorded; 0 would mean that it could not be
    // examined.
    EXPECT_NE(c.config_mtime, 0);
    tc.check(c);
  }
}

TEST(LogCfgTest, MissingFileChangesOnlyOverwriteFlushAndTheSizeFloor) {
  ::test::TempDir dir;
  Cfg c;
  c.overwrite = true;
  c.flush = true;
  // Below the floor of 81920, which is applied at the end of a parse whether or not a value was
  // read.
  c.maxsize = 100;
  c.level = 15;
  c.style = 61;
  c.title = "kept";
  c.config_mtime = 5;
  ASSERT_EQ(c.parse_log_cfg(nullptr, (dir.path() + "/none.cfg").c_str()), 0);
  // overwrite and flush are assigned on each parse, so an absent key turns them off; the other
  // keys change a field only when present.
  EXPECT_FALSE(c.overwrite);
  EXPECT_FALSE(c.flush);
  EXPECT_EQ(c.maxsize, 81920);
  EXPECT_EQ(c.level, 15);
  EXPECT_EQ(c.style, 61);
  EXPECT_EQ(c.title, "kept");
  EXPECT_EQ(c.config_mtime, 0);
  EXPECT_EQ(c.section, "logger");
}

TEST(LogCfgTest, SecondReadAppendsTheListsAgain) {
  ::test::TempDir dir;
  const std::string path = dir.path() + "/log.cfg";
  WriteFile(path, "[log2]\ninclude=a,b\nexclude=c\n");
  Cfg c;
  ASSERT_EQ(c.parse_log_cfg("log2", path.c_str()), 0);
  ASSERT_EQ(c.parse_log_cfg(nullptr, nullptr), 0);  // its own section and file again
  // split_list() appends and the parser does not clear the lists first, so reading the same two
  // entries twice gives four.
  EXPECT_EQ(c.include, (Strings{"a", "b", "a", "b"}));
  EXPECT_EQ(c.exclude, (Strings{"c", "c"}));
}

TEST(LogCfgTest, OverlongSettingsPathIsRefused) {
  Cfg c;
  // 5 + 300 = 305 bytes, over the limit of 260. The length is checked before the path is stored.
  const std::string path = "/tmp/" + std::string(300, 'p');
  EXPECT_EQ(c.parse_log_cfg(nullptr, path.c_str()), ENAMETOOLONG);
  EXPECT_EQ(c.config_path, "");
  EXPECT_EQ(c.maxsize, 10485760);  // nothing read, nothing changed
}

TEST(LogCfgTest, LookupWordAndSplitList) {
  int v = 99;
  EXPECT_EQ(lookup_word(&v, "FULL", Log_Word_Table::level), 0);
  // -1 has all bits set, so it lets each level through; the return value, not *out, tells a hit
  // from a miss.
  EXPECT_EQ(v, -1);
  EXPECT_EQ(lookup_word(&v, "Medium", Log_Word_Table::level), 0);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(lookup_word(&v, "simple", Log_Word_Table::style), 0);
  EXPECT_EQ(v, 61);
  // "debug" is a level word only. The miss must leave v at the 61 of the call before.
  EXPECT_EQ(lookup_word(&v, "debug", Log_Word_Table::style), -1);
  EXPECT_EQ(v, 61);

  Strings out;
  // Trimming alone keeps empty pieces: the two neighbouring commas give the "" in third place.
  split_list(" a , 'b,c' ,, d ", out, ",", true, false, true);
  EXPECT_EQ(out, (Strings{"a", "'b,c'", "", "d"}));
  out.clear();
  split_list("a,,b", out, ",", false, false, false);
  EXPECT_EQ(out, (Strings{"a", "", "b"}));
  out.clear();
  // The delimiter is looked for in the full text, so the cut to 400 bytes loses the tail of the
  // first piece but not the "y" after it.
  split_list(std::string(500, 'z') + ",y", out, ",", false, false, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 400u);
}

}  // namespace
}  // namespace rulk::common
