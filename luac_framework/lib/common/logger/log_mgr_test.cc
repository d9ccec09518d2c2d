/*
 * Drives the process logger and the log caches through their public calls and checks the results
 * in real files and in the logger's ring. A fixture gives each test its own temporary directory as
 * the root, starts the configuration manager before the logger, which reads its settings through
 * it, and stops them in the opposite order. Log lines are checked by draining the ring, cache
 * entries by taking copies of them that the helpers free.
 */
#include "luac_framework/lib/common/logger/log_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "luac_framework/cfg_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const fs::path& p, const std::string& text) {
  // The stream is a temporary that closes at the end of the statement, so the text has left its
  // buffer before the caller goes on. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << text;
}

// A memory-layer copy of text, as a cache takes it.
char* Block(const std::string& text) {
  char* p = static_cast<char*>(ZarvoMemory_Alloc(static_cast<uint32_t>(text.size())));
  // No terminator is copied, so the length has to go along with the block, as in Block("BB")
  // pushed with length 2.
  std::memcpy(p, text.data(), text.size());
  return p;
}

// A memory-layer block and its length as text ("<null>" for none), the block freed.
std::string Take(char* data, uint32_t len) {
  if (data == nullptr) return "<null>";
  std::string out(data, len);
  ZarvoMemory_Free(data);
  return out;
}

std::string At(logCache* c, int position) {
  uint32_t len = 0;
  char* data = logCache_GetByPosition(c, position, &len);
  return Take(data, len);
}

std::string Named(logCache* c, const char* path) {
  uint32_t len = 0;
  char* data = logCache_GetByName(c, path, &len);
  return Take(data, len);
}

class LogMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    ZarvoFsetworkdir(root_.c_str());
    // Tests expect relative names to end up here. Start writes "log.ini" here before either
    // manager runs, so the directory has to exist as soon as the work directory is set.
    work_ = root_ / "helvor";
  }
  // The logger stops first because releasing its caches still reads the configuration. Some tests
  // have already stopped it themselves, so a second Uninit has to be harmless.
  void TearDown() override {
    globalLogger_Uninit();
    configMgr_Uninit();
  }
  // Starts both managers: cfg (if not empty) is written to "log.ini" first.
  void Start(const std::string& cfg, const char* params, const char* default_name = nullptr) {
    // The file has to be on disk before configMgr_Init reads it. With an empty cfg both managers
    // get NULL and only params supplies settings.
    if (!cfg.empty()) Spit(work_ / "log.ini", cfg);
    ASSERT_EQ(configMgr_Init(cfg.empty() ? nullptr : "log.ini", params), 0);
    ASSERT_EQ(globalLogger_Init(cfg.empty() ? nullptr : "log.ini", default_name), 0);
  }
  // Reading empties the ring, so a call whose result is ignored clears the banner and earlier
  // lines before the lines under test are logged.
  std::string Ring() {
    uint32_t len = 0;
    char* data = logger_Read(globalLogger_GetInstance(), &len);
    return Take(data, len);
  }
  ::test::TempDir tmp_{"logmgr"};
  // Files put directly in root_ lie outside the work directory; the containment test relies on
  // this.
  fs::path root_, work_;
};

TEST_F(LogMgrTest, DefaultsWriteNoFile) {
  Start("", nullptr);
  ASSERT_NE(globalLogger_GetInstance(), nullptr);
  EXPECT_STREQ(logger_GetFileName(globalLogger_GetInstance()), "helvor.log");
  EXPECT_EQ(globalLogger_GetConfigFile(), nullptr);
  const int m = globalLogger_RegisterModule("LMOD");
  // Output 0 makes logger_Enabled refuse even an error line, so the default file name is set but
  // no such file appears.
  GLOBAL_LOG(LOGGER_LEVEL_ERR, m, "nothing %d", 1);
  EXPECT_TRUE(fs::is_empty(work_));
  globalLogger_Uninit();
  EXPECT_EQ(globalLogger_GetInstance(), nullptr);
  GLOBAL_LOG(LOGGER_LEVEL_ERR, m, "still nothing");  // a no-op without a logger
}

TEST_F(LogMgrTest, SettingsFromTheLoggerSection) {
  // Output 5 is ring and file together (4 + 1), so the same line can be checked in both. Level 0
  // still lets ERR and INF through, because logger_Open adds the mask 9 (bits 0 and 3); WAR is bit
  // 1 and stays off. With flush on, the line can be read from disk while the logger still has the
  // file open.
  Start("[logger]\nfile=own.log\noutput=5\nlevel=0\nstyle=8\nfilter=-1\nmaxsize=0\nflush=1\n",
        nullptr);
  EXPECT_STREQ(globalLogger_GetConfigFile(), "log.ini");
  EXPECT_STREQ(logger_GetFileName(globalLogger_GetInstance()), "own.log");
  const int any = globalLogger_RegisterModule("ANY");
  Ring();
  GLOBAL_LOG(LOGGER_LEVEL_INF, any, "shown");
  GLOBAL_LOG(LOGGER_LEVEL_WAR, any, "level off");
  const std::string ring = Ring();
  EXPECT_NE(ring.find("][INF] shown\r\n"), std::string::npos) << ring;
  EXPECT_EQ(ring.find("level off"), std::string::npos);
  EXPECT_NE(Slurp(work_ / "own.log").find("][INF] shown\r\n"), std::string::npos);
}

TEST_F(LogMgrTest, UserFallbacksAndFilters) {
  // A filter from the configuration is added to "LMOD" and does not replace it: "X|Y" works as
  // "LMOD|X|Y", so LMOD and X log and Z does not.
  const struct {
    const char* params;
    const char* default_name;
    const char* file;
    const char* on;   // modules that log
    const char* off;  // modules that do not
  } cases[] = {
      {"log_output=4", nullptr, "helvor.log", "LMOD", "X"},
      {"log_output=4,log_filter=X|Y", nullptr, "helvor.log", "LMOD", "Z"},
      {"log_output=4,log_filter=X|Y", nullptr, "helvor.log", "X", "Z"},
      {"log_output=4,log_filter=-1", "given.log", "given.log", "Z", ""},
      {"log_output=4,log=u.log", "given.log", "u.log", "LMOD", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Start("", c.params, c.default_name);
    EXPECT_STREQ(logger_GetFileName(globalLogger_GetInstance()), c.file);
    const int on = globalLogger_RegisterModule(c.on);
    // With every module on there is none to name as off; index 0 takes its place, which
    // logger_Enabled refuses as below 1.
    const int off = c.off[0] != '\0' ? globalLogger_RegisterModule(c.off) : 0;
    Ring();
    GLOBAL_LOG(LOGGER_LEVEL_ERR, on, "on");
    GLOBAL_LOG(LOGGER_LEVEL_ERR, off, "off");
    const std::string ring = Ring();
    EXPECT_NE(ring.find(" on\r\n"), std::string::npos) << ring;
    EXPECT_EQ(ring.find(" off\r\n"), std::string::npos) << ring;
    // Both managers stop so that the next case's parameters and default name start from nothing.
    globalLogger_Uninit();
    configMgr_Uninit();
  }
  // The user level and style; the logger section wins over them.
  Start("[logger]\nstyle=0\n", "log_output=4,log_level=32,log_style=8,log_filter=-1");
  // Level 32 with the fixed mask 9 gives 41, that is bits 0, 3 and 5: PRF (5) is on and WAR (1) is
  // off.
  const int m = globalLogger_RegisterModule("M");
  Ring();
  GLOBAL_LOG(LOGGER_LEVEL_PRF, m, "prf");
  GLOBAL_LOG(LOGGER_LEVEL_WAR, m, "war");
  const std::string ring = Ring();
  EXPECT_NE(ring.find("] prf\r\n"), std::string::npos) << ring;
  EXPECT_EQ(ring.find("war"), std::string::npos) << ring;
}

TEST_F(LogMgrTest, CacheCapacityPositionsAndRelease) {
  // The logger section's capacity 2 has to win over the user's 9, or the third push below would
  // delete nothing.
  Start("[logger]\noutput=1\ncache=2\n", "cache=9");
  logCache* c = logCacheMgr_GetCache("scripts");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(logCacheMgr_GetCache("scripts"), c);
  // The file on disk differs from the pushed content, so reading "A" back shows that memory is
  // preferred to the file.
  Spit(work_ / "a.txt", "old a");
  EXPECT_EQ(logCache_Push(c, "a.txt", Block("A"), 1), 0);
  EXPECT_EQ(logCache_Push(c, "b.txt", Block("BB"), 2), 0);
  EXPECT_EQ(At(c, 1), "A");
  EXPECT_EQ(At(c, 5), "BB");  // cut to the capacity
  EXPECT_EQ(At(c, 0), "<null>");
  EXPECT_EQ(Named(c, "b.txt"), "BB");
  EXPECT_EQ(Named(c, "c.txt"), "<null>");
  // A third push takes the oldest off and deletes its file.
  EXPECT_EQ(logCache_Push(c, "c.txt", Block("CCC"), 3), 0);
  EXPECT_FALSE(fs::exists(work_ / "a.txt"));
  EXPECT_EQ(At(c, 1), "BB");

  char* kept = Block("x");  // refused: it stays the caller's
  EXPECT_EQ(logCache_Push(c, nullptr, kept, 1), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(logCache_Push(c, "d.txt", kept, 0), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(logCache_Push(nullptr, "d.txt", kept, 1), ZARVO_ERROR_INVALID_PARAM);
  ZarvoMemory_Free(kept);

  // Shutdown writes the entries and the index; the next cache of that name reads it.
  globalLogger_Uninit();
  EXPECT_EQ(Slurp(work_ / "b.txt"), "BB");
  EXPECT_EQ(Slurp(work_ / "c.txt"), "CCC");
  // The index lists the entries oldest first, each closed by CR LF.
  EXPECT_EQ(Slurp(work_ / "scripts.logcache"), "b.txt\r\nc.txt\r\n");
  // The configuration manager is still running, so only the logger needs a new start.
  ASSERT_EQ(globalLogger_Init("log.ini", nullptr), 0);
  logCache* again = logCacheMgr_GetCache("scripts");
  ASSERT_NE(again, nullptr);
  // Reading the index deletes it, while the files it lists stay.
  EXPECT_FALSE(fs::exists(work_ / "scripts.logcache"));
  EXPECT_EQ(At(again, 2), "CCC");  // read from disk
}

TEST_F(LogMgrTest, CacheOfCapacityOneAndTheFallbacks) {
  Start("", "cache=3");  // no configuration file: "user"/"item"/"cache"
  logCache* three = logCacheMgr_GetCache("three");
  for (const char* f : {"1", "2", "3", "4"}) {
    EXPECT_EQ(logCache_Push(three, f, Block(f), 1), 0);
  }
  // Four pushes into a capacity of 3 drop "1", so the oldest entry left is "2".
  EXPECT_EQ(At(three, 1), "2");
  globalLogger_Uninit();
  EXPECT_TRUE(fs::is_empty(work_));  // no file output: nothing written
  configMgr_Uninit();

  Start("", nullptr);  // capacity 1
  logCache* one = logCache_New("one", 1);
  ASSERT_NE(one, nullptr);
  Spit(work_ / "first.log", "on disk");
  EXPECT_EQ(logCache_Push(one, "first.log", Block("1"), 1), 0);
  EXPECT_EQ(logCache_Push(one, "second.log", Block("2"), 1), 0);
  EXPECT_FALSE(fs::exists(work_ / "first.log"));
  EXPECT_EQ(At(one, 1), "2");
  // The test made this cache itself with logCache_New and so releases it itself.
  logCache_Release(one);
  EXPECT_EQ(logCache_New("neg", -1), nullptr);
}

TEST_F(LogMgrTest, CachesStayInsideTheWorkDirectory) {
  Start("[logger]\noutput=1\ncache=1\n", nullptr);
  // A file outside the work directory, listed in an index: skipped, never deleted.
  const fs::path victim = root_ / "victim.txt";
  Spit(victim, "keep me");
  Spit(work_ / "in1.txt", "1");
  Spit(work_ / "in2.txt", "2");
  // The same outside file is listed as an absolute path, through "..", and with the "abspath:"
  // prefix. Only in1.txt and in2.txt count as entries, and with capacity 1 the older of them goes.
  Spit(work_ / "idx.logcache", victim.string() + "\r\n../victim.txt\r\nabspath:" + victim.string() +
                                   "\r\nin1.txt\r\nin2.txt\r\n");
  logCache* c = logCacheMgr_GetCache("idx");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(work_ / "in1.txt"));  // past the capacity: deleted
  EXPECT_EQ(At(c, 1), "2");

  // The path "a/../../victim.txt" goes down one level and up two, so looking only at how a path
  // begins would not catch it.
  for (const std::string& path :
       {victim.string(), std::string("../victim.txt"), "abspath:" + victim.string(),
        std::string("a/../../victim.txt"), std::string("")}) {
    SCOPED_TRACE(path);
    char* block = Block("x");
    EXPECT_EQ(logCache_Push(c, path.c_str(), block, 1), ZARVO_ERROR_INVALID_PARAM);
    // A refused push leaves the block with the caller, so it is freed here.
    ZarvoMemory_Free(block);
  }
  EXPECT_TRUE(fs::exists(victim));
  // A cache name becomes part of the index file's name, so separators of both kinds, "..", a
  // prefix and an empty name are all refused.
  for (const char* name : {"../up", "a/b", "abspath:x", "..", "", "a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(logCacheMgr_GetCache(name), nullptr);
    EXPECT_EQ(logCache_New(name, 1), nullptr);
  }
  EXPECT_EQ(logCacheMgr_GetCache(nullptr), nullptr);
  EXPECT_EQ(Slurp(victim), "keep me");
}

}  // namespace
