/*
 * Tests the configuration manager through its public calls and through the bytes it leaves on
 * disk. Each test starts the manager itself in a scratch work directory, opens or changes
 * configurations, and compares the lookups and saved files with what it expects. The registry is
 * shared by the whole process, so the fixture shuts it down after each test, also when an
 * assertion has ended the test early.
 */
#include "luac_framework/cfg_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Read in binary, so that the "\r\n" line ends of saved files are compared as they were written.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// manager opens it.
void Spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// One line as the store writes it: the key padded with blanks to 32 columns, then the rest.
// Key("k", " = 3") gives "k", 31 blanks, " = 3" and the line end; a name of 32 characters or more
// gets no padding.
std::string Key(const std::string& name, const std::string& rest) {
  std::string line = name;
  if (line.size() < 32) line.append(32 - line.size(), ' ');
  return line + rest + "\r\n";
}

// Each test runs in a fresh work directory "<scratch>/helvor" with a fresh manager.
class ConfigMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    // The file layer is given root_, but relative names land in its "helvor" folder, which is why
    // the tests look in work_. That folder must exist once SetUp is done, since tests put files
    // there before Init.
    ZarvoFsetworkdir(root_.c_str());
    work_ = root_ / "helvor";
  }
  // Does nothing when the test has already called configMgr_Uninit itself.
  void TearDown() override { configMgr_Uninit(); }
  ::test::TempDir tmp_{"cfgmgr"};
  fs::path root_, work_;
};

TEST_F(ConfigMgrTest, UserConfigurationComesFromTheParameterText) {
  // "b" has no '=', "c=" no value and "=d" no key, so none of them makes an item; " e = 5 " shows
  // that blanks around key and value are dropped.
  ASSERT_EQ(configMgr_Init(nullptr, "a=1,b,c=,=d, e = 5 ,k=v=w"), 0);
  EXPECT_STREQ(configMgr_Get("user", "all", "all"), "a=1,b,c=,=d, e = 5 ,k=v=w");
  EXPECT_STREQ(configMgr_Get("user", "item", "a"), "1");
  EXPECT_STREQ(configMgr_Get("user", "item", "e"), "5");
  EXPECT_STREQ(configMgr_Get("user", "item", "k"), "v");
  for (const char* none : {"b", "c", "d", ""})
    EXPECT_EQ(configMgr_Get("user", "item", none), nullptr);
  EXPECT_EQ(configMgr_Update("user", "[more]\nx=1"), 0);
  EXPECT_STREQ(configMgr_Get("user", "more", "x"), "1");
  EXPECT_EQ(configMgr_Save("user"), 0);
  // Uninit is the last point at which a configuration could be written, so the folder is checked
  // after it.
  configMgr_Uninit();
  EXPECT_TRUE(fs::is_empty(work_));  // "user" is never written
}

TEST_F(ConfigMgrTest, FileConfigurationsMergeAndAreWrittenBack) {
  Spit(work_ / "a.ini", "[s]\nk=1\nj=2");
  ASSERT_EQ(configMgr_Init("a.ini", nullptr), 0);
  EXPECT_STREQ(configMgr_Get("a.ini", "s", "k"), "1");
  // A second open merges the file again: its keys take the file's value, the others stay.
  EXPECT_EQ(configMgr_Set("a.ini", "s", "own", "x"), 0);
  // The new text leaves out j on purpose, to show that a merge does not remove keys missing from
  // the file.
  Spit(work_ / "a.ini", "[s]\nk=3");
  EXPECT_EQ(configMgr_Open("a.ini", 1), 0);
  EXPECT_STREQ(configMgr_Get("a.ini", "s", "k"), "3");
  EXPECT_STREQ(configMgr_Get("a.ini", "s", "j"), "2");
  EXPECT_EQ(configMgr_Save("a.ini"), 0);
  // The order matters as well: k got a new value in its old place, and own, added last, comes
  // last.
  EXPECT_EQ(Slurp(work_ / "a.ini"),
            "[s]\r\n" + Key("k", " = 3") + Key("j", " = 2") + Key("own", " = x"));

  // A configuration without a file is made empty and written at close.
  EXPECT_EQ(configMgr_Open("b.ini", 1), 0);
  EXPECT_EQ(configMgr_Set("b.ini", "t", "x", "1"), 0);
  EXPECT_EQ(configMgr_Close("b.ini"), 0);
  EXPECT_EQ(Slurp(work_ / "b.ini"), "[t]\r\n" + Key("x", " = 1"));
  // Once closed, the name is unknown to the manager although b.ini is on disk; a lookup does not
  // read files, only an open does.
  EXPECT_EQ(configMgr_Get("b.ini", "t", "x"), nullptr);

  // Not savable: never written. Uninit writes the savable ones.
  EXPECT_EQ(configMgr_Open("c.ini", 0), 0);
  EXPECT_EQ(configMgr_Set("c.ini", "t", "x", "1"), 0);
  // No Save follows these changes to a.ini, so they can reach the file only through Uninit.
  EXPECT_EQ(configMgr_Set("a.ini", "s", "late", "y"), 0);
  configMgr_Remove("a.ini", "s", "j");
  configMgr_Uninit();
  EXPECT_FALSE(fs::exists(work_ / "c.ini"));
  EXPECT_EQ(Slurp(work_ / "a.ini"),
            "[s]\r\n" + Key("k", " = 3") + Key("own", " = x") + Key("late", " = y"));
}

TEST_F(ConfigMgrTest, NullArgumentsAndMissingConfigurations) {
  // Even without parameters Init makes an empty "user", which the calls below rely on.
  ASSERT_EQ(configMgr_Init(nullptr, nullptr), 0);
  EXPECT_EQ(configMgr_Open(nullptr, 1), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(configMgr_Save(nullptr), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(configMgr_Close(nullptr), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(configMgr_Set(nullptr, "s", "k", "v"), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(configMgr_Set("user", "s", "k", nullptr), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(configMgr_Update(nullptr, "[s]"), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(configMgr_Update("user", nullptr), ZARVO_ERROR_INVALID_PARAM);
  configMgr_Remove(nullptr, nullptr, nullptr);
  EXPECT_EQ(configMgr_Set("missing", "s", "k", "v"), 0);
  EXPECT_EQ(configMgr_Update("missing", "[s]"), 0);
  EXPECT_EQ(configMgr_Get("missing", "s", "k"), nullptr);
  EXPECT_EQ(configMgr_Get("user", nullptr, "k"), nullptr);
  EXPECT_EQ(configMgr_Save("missing"), 0);
  EXPECT_EQ(configMgr_Close("missing"), 0);
  // An empty section passes the manager's NULL checks, so the -2 shows that the store's result
  // comes back unchanged.
  EXPECT_EQ(configMgr_Set("user", "", "k", "v"), -2);  // ini_Set's own result
  configMgr_Remove("user", nullptr, nullptr);
  EXPECT_EQ(configMgr_Get("user", "all", "all"), nullptr);
}

// A copy outlives later changes of its key; it is NULL where the value is missing.
TEST_F(ConfigMgrTest, CopiesOutliveChangesOfTheirKey) {
  ASSERT_EQ(configMgr_Init(nullptr, "a=1"), 0);
  char* a = configMgr_GetCopy("user", "item", "a");
  ASSERT_STREQ(a, "1");
  // A longer value and then the removal of the whole section: a pointer into the store would not
  // outlast these, the copy must.
  EXPECT_EQ(configMgr_Set("user", "item", "a", "a much longer value than before"), 0);
  configMgr_Remove("user", "item", nullptr);
  EXPECT_STREQ(a, "1");
  ZarvoMemory_Free(a);
  // The first row is missing because its section was removed above, the second names no
  // configuration, and the others each have one NULL argument.
  struct Case {
    const char *name, *section, *key;
  } missing[] = {{"user", "item", "a"},
                 {"nosuch", "item", "a"},
                 {nullptr, "item", "a"},
                 {"user", nullptr, "a"},
                 {"user", "item", nullptr}};
  for (const Case& c : missing)
    EXPECT_EQ(configMgr_GetCopy(c.name, c.section, c.key), nullptr) << c.name << " " << c.key;
}

TEST_F(ConfigMgrTest, LongNamesAreKeptWholeAndCutFilesAreNeverSaved) {
  // A name far past 63 bytes is saved under that name, not a cut one.
  const std::string long_name = std::string(100, 'n') + ".ini";
  ASSERT_EQ(configMgr_Init(nullptr, "log_output=4,log_filter=-1"), 0);
  // Started after the manager, so the logger already has the manager's lookup functions.
  ASSERT_EQ(globalLogger_Init(nullptr, nullptr), 0);
  EXPECT_EQ(configMgr_Open(long_name.c_str(), 1), 0);
  EXPECT_EQ(configMgr_Set(long_name.c_str(), "s", "k", "v"), 0);
  EXPECT_EQ(configMgr_Save(long_name.c_str()), 0);
  EXPECT_EQ(Slurp(work_ / long_name), "[s]\r\n" + Key("k", " = v"));
  // A single entry in the folder shows that no second file was made under a shortened name.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);

  // A file past 1 MiB is read cut; saving it would lose its tail, so it is kept as it is.
  std::string big = "[s]\nfirst=1\n; " + std::string(CONFIG_MGR_MAX_FILE, 'x') + "\nlast=2\n";
  // 14 bytes come before the filler, which is itself as long as the limit, so the cut falls 14
  // bytes before the filler ends: "first" is read and "last" is not.
  Spit(work_ / "big.ini", big);
  free(logger_Read(globalLogger_GetInstance(), nullptr));
  EXPECT_EQ(configMgr_Open("big.ini", 1), 0);
  EXPECT_STREQ(configMgr_Get("big.ini", "s", "first"), "1");
  EXPECT_EQ(configMgr_Get("big.ini", "s", "last"), nullptr);
  uint32_t len = 0;
  char* ring = logger_Read(globalLogger_GetInstance(), &len);
  ASSERT_NE(ring, nullptr);
  // Built from pointer and length, so no terminator is needed, and the buffer can be freed before
  // the check.
  const std::string lines(ring, len);
  ZarvoMemory_Free(ring);
  EXPECT_NE(lines.find("[WAR] CFGMGR     configuration big.ini is longer than 1 MiB"),
            std::string::npos)
      << lines;
  // The change is accepted in memory, yet neither Save nor Close may carry it to the file.
  EXPECT_EQ(configMgr_Set("big.ini", "s", "k", "v"), 0);
  EXPECT_EQ(configMgr_Save("big.ini"), 0);
  EXPECT_EQ(configMgr_Close("big.ini"), 0);
  EXPECT_EQ(Slurp(work_ / "big.ini"), big);
  // Stopped while the manager still exists, the reverse of the order in which they were started.
  globalLogger_Uninit();
}

}  // namespace
