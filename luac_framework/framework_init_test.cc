/*
 * Starts and stops the whole framework in the test process through its C interface and checks what
 * a host sees while it runs and after it ends. The fixture hands the framework a temporary
 * directory; its files live in the "helvor" directory below that, so a test that needs a
 * configuration or patch there writes it before calling Start(). Start() and started_ decide
 * whether TearDown still has a stop to do. One test makes the socket step fail through a
 * process-wide flag, to see that a half-done start is undone and that a later start works.
 */
#include "luac_framework/framework_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "luac_framework/cfg_mgr.h"
#include "luac_framework/env_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lloader/lloader.h"
#include "luac_framework/lloader/lmod_builder.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Shared by the whole process, so TearDown clears it even when an assertion ends a test early;
// otherwise the next test's start would fail too.
bool g_fail_sockets = false;

}  // namespace

extern "C" {
int __real_ZarvoSocketMgr_Init(void);
// The __wrap_ and __real_ names follow the linker's --wrap option: with it set for
// ZarvoSocketMgr_Init, callers land here and the __real_ name reaches the library's own function.
int __wrap_ZarvoSocketMgr_Init(void) {
  return g_fail_sockets ? ZARVO_ERROR_CREATE_HANDLE : __real_ZarvoSocketMgr_Init();
}
}

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int ThreadCount() {
  int n = 0;
  // Linux lists one directory per live thread of the process here, so the count covers the test
  // runner's threads too and only means something against a baseline.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Takes ownership of the text: it is copied before it is freed. A null pointer becomes "<null>",
// as building a std::string from null is undefined, and a failed comparison then shows what came
// back.
std::string TakeText(char* text) {
  std::string out = text == nullptr ? "<null>" : text;
  ZarvoMemory_Free(text);
  return out;
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    work_ = dir_ / "helvor";
  }
  void TearDown() override {
    // A test that calls luacFramework_Uninit itself must set started_ to false afterwards, or the
    // framework is stopped a second time here.
    if (started_) luacFramework_Uninit();
    g_fail_sockets = false;
  }
  // No test creates "missing.ini", so the default start runs without a configuration file. The
  // params text "a=1" shows up as key "a" of section "item" in the "user" configuration.
  int Start(const char* config = "missing.ini", const char* params = "a=1") {
    const int rc = luacFramework_Init(dir_.c_str(), nullptr, config, params);
    started_ = rc == 0;
    return rc;
  }
  ::test::TempDir tmp_{"luac_fw"};
  fs::path dir_, work_;
  bool started_ = false;
};

TEST_F(FrameworkTest, StartsWithoutAConfigurationAndServesItsApi) {
  ASSERT_EQ(Start(), 0);
  EXPECT_TRUE(fs::is_directory(work_));
  EXPECT_FALSE(fs::exists(work_ / "helvor.log"));  // output 0: no log file
  EXPECT_STREQ(luacFramework_GetVersion(), "5.0.37.1181");
  EXPECT_EQ(TakeText(luacFramework_GetEnv(nullptr, "rootfs")), work_.string());
  EXPECT_EQ(TakeText(luacFramework_GetEnv("system", "rootfs")), work_.string());
  char path[ZARVO_PATH_MAX];
  ZarvoFgetfulllibPath(path, "m.so");
  EXPECT_STREQ(path, "./m.so");

  EXPECT_EQ(luacFramework_SetEnv(nullptr, "k", "v"), 0);
  EXPECT_EQ(TakeText(luacFramework_GetEnv(nullptr, "k")), "v");
  // The number goes to "system", the same group a null group name reads, as the two "rootfs"
  // checks above show; the null result below is therefore about its type, not a wrong group.
  EXPECT_EQ(envMgr_SetNumber("system", "n", 5), 0);
  EXPECT_EQ(luacFramework_GetEnv(nullptr, "n"), nullptr);  // not a text
  EXPECT_EQ(luacFramework_GetEnv(nullptr, "missing"), nullptr);
  EXPECT_EQ(luacFramework_GetEnv(nullptr, nullptr), nullptr);
  EXPECT_EQ(luacFramework_SetEnv(nullptr, nullptr, "v"), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(luacFramework_SetEnv(nullptr, "k", nullptr), ZARVO_ERROR_INVALID_PARA);

  EXPECT_EQ(luacFramework_SetConfig("[sec]\r\nkey=val\r\n"), 0);
  EXPECT_STREQ(configMgr_Get("user", "sec", "key"), "val");
  EXPECT_STREQ(configMgr_Get("user", "item", "a"), "1");  // the start's params
  EXPECT_EQ(luacFramework_SetConfig(nullptr), ZARVO_ERROR_INVALID_PARA);

  EXPECT_EQ(luacFramework_SetMacro("DEBUG"), 0);
  envItemVal* macro = envMgr_GetVal("macros", "DEBUG");
  ASSERT_NE(macro, nullptr);
  EXPECT_EQ(macro->type, static_cast<uint32_t>(ENV_VAL_BOOLEAN));
  EXPECT_EQ(macro->v.b, 1);
  envItemVal_Release(macro);
  EXPECT_EQ(luacFramework_SetMacro(nullptr), ZARVO_ERROR_INVALID_PARA);

  auto fn = [](void*, const char*, void*, int, void*) { return 0; };
  EXPECT_EQ(luacFramework_RegisterCallBack(nullptr, fn, nullptr, nullptr),
            ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(luacFramework_RegisterCallBack("cb", nullptr, nullptr, nullptr),
            ZARVO_ERROR_INVALID_PARA);
  int tag = 0;
  EXPECT_EQ(luacFramework_RegisterCallBack("one", fn, "t1", &tag), 0);
  // A null text is kept as an empty string, which is why the visit below yields "two:" after
  // "one:t1", in order of registration.
  EXPECT_EQ(luacFramework_RegisterCallBack("two", fn, nullptr, nullptr), 0);
  std::vector<std::string> seen;
  ASSERT_EQ(luacFramework_VisitCallBacks(
                [](void* data, const luacHostCallBack* cb) {
                  static_cast<std::vector<std::string>*>(data)->push_back(std::string(cb->name) +
                                                                          ":" + cb->text);
                },
                &seen),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"one:t1", "two:"}));
  auto open = [](lua_State*) { return 0; };
  EXPECT_EQ(luacFramework_Addluac("lib", open), 0);
  EXPECT_EQ(luac_add_loadlib("lib"), open);

  // The host's own module image.
  lloader::LmodSpec spec;
  spec.name = "host";
  std::string error;
  spec.code = lloader::CompileLua("return 42", "host", &error);
  const std::vector<uint8_t> image = lloader::BuildLmod(spec);
  ASSERT_EQ(luacFramework_Addlua("host", image.data(), static_cast<uint32_t>(image.size())), 0);
  // Starting from -1 makes the later check for 0 prove that the load wrote its status.
  int status = -1;
  lmod_entry* m = lmod_load("host", nullptr, &status);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(status, 0);
  lmod_entry_release(m);
  EXPECT_EQ(luacFramework_Uninit(), 0);
  started_ = false;
  EXPECT_EQ(luacFramework_VisitCallBacks([](void*, const luacHostCallBack*) {}, nullptr), -1);
}

TEST_F(FrameworkTest, LogFileWithItsBanner) {
  fs::create_directories(work_);
  std::ofstream(work_ / "app.ini", std::ios::binary) << "[logger]\r\noutput=1\r\n";
  ASSERT_EQ(Start("app.ini", nullptr), 0);
  ASSERT_EQ(luacFramework_Uninit(), 0);
  started_ = false;
  const std::string log = Slurp(work_ / "helvor.log");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: 60 equals signs, a line break, then "Time  ".
  EXPECT_EQ(log.rfind(std::string(60, '=') + "\r\nTime  ", 0), 0u) << log;
}

TEST_F(FrameworkTest, FailedStepLeavesNothingRunning) {
  // Taken before the first start, so that the failed start can be held to exactly this number and
  // the good one to more than it.
  const int base = ThreadCount();
  g_fail_sockets = true;
  EXPECT_EQ(Start(), ZARVO_ERROR_CREATE_HANDLE);
  EXPECT_EQ(ThreadCount(), base);
  EXPECT_EQ(g_globalNtpOffsetLock, nullptr);
  EXPECT_EQ(configMgr_Get("user", "item", "a"), nullptr);  // the managers are gone again
  g_fail_sockets = false;
  ASSERT_EQ(Start(), 0);
  EXPECT_GT(ThreadCount(), base);
  ASSERT_EQ(luacFramework_Uninit(), 0);
  ASSERT_EQ(Start(), 0);  // and again in the same process
}

TEST_F(FrameworkTest, StoredPatchIsAppliedAtStart) {
  lloader::LmodSpec spec;
  spec.name = "pm";
  std::string error;
  spec.code = lloader::CompileLua("return 'p'", "pm", &error);
  // The patch carries its own version, the framework's 5.0.37.1181 with ".3" added, and that is
  // what "lver" must report once the patch is in use.
  const auto patch = lloader::BuildPatch("5.0.37.1181.3", {{"pm", lloader::BuildLmod(spec)}});
  fs::create_directories(work_);
  std::ofstream(work_ / "lmod.patch", std::ios::binary)
      .write(reinterpret_cast<const char*>(patch.data()),
             static_cast<std::streamsize>(patch.size()));
  chmod((work_ / "lmod.patch").c_str(), 0600);
  ASSERT_EQ(Start(), 0);
  int status = -1;
  lmod_entry* m = lmod_load("pm", nullptr, &status);
  ASSERT_NE(m, nullptr);
  lmod_entry_release(m);
  EXPECT_EQ(TakeText(luacFramework_GetEnv(nullptr, "lver")), "5.0.37.1181.3");
}

TEST_F(FrameworkTest, UninitSavesFileBackedConfigurations) {
  fs::create_directories(work_);
  std::ofstream(work_ / "saved.ini", std::ios::binary) << "[s]\r\nk=1\r\n";
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(configMgr_Open("saved.ini", 1), 0);
  // Nothing here asks for a save, so finding "k2" in the file afterwards shows that the stop wrote
  // the changed configuration back.
  ASSERT_EQ(configMgr_Set("saved.ini", "s", "k2", "2"), 0);
  ASSERT_EQ(luacFramework_Uninit(), 0);
  started_ = false;
  EXPECT_NE(Slurp(work_ / "saved.ini").find("k2"), std::string::npos);
}

}  // namespace
