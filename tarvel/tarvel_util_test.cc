/*
 * Tests the options file parser, the SDK log's start and release, host lookups, directory creation
 * and the text codings, using real files and the machine's resolver. Tests that touch files,
 * options or the log open with SdkCaseDir, so relative names such as "opts.cfg" lie in a fresh
 * folder and the options start from their defaults. The host test adds an SdkLogFile and counts
 * its lines to see which failure branch ran. The coding test is pure and needs neither helper.
 */
#include "tarvel/tarvel_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_test_util.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::SdkCaseDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(TarvelOptionsTest, OptionsFileTable) {
  SdkCaseDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const TarvelOptions&)> check;
    // Null marks the huge-line case, whose expected echo is built in the loop below.
    const char* stderr_text;
  };
  const Case cases[] = {
      {"key in any case", "ZK_TIMEOUT=3000\n",
       [](const TarvelOptions& o) { EXPECT_EQ(o.zk_timeout, 3000); }, ""},
      {"value kept as written", "service_url=10.0.0.1:2405 \r\n  local_port_flag=9999\n",
       [](const TarvelOptions& o) {
         // Only the line feed ends a value, so the blank and the carriage return stay in it, while
         // the blanks before the next key are dropped.
         EXPECT_EQ(o.service_url, "10.0.0.1:2405 \r");
         EXPECT_EQ(o.local_port_flag, "9999");
       },
       ""},
      {"comments and CR lines", "   # zk_timeout=1\n#zk_timeout=2\n\rzk_timeout=3\n",
       [](const TarvelOptions& o) { EXPECT_EQ(o.zk_timeout, 5000); }, ""},
      {"unknown and empty lines", "nothing=1\n\ndata_buffer_size=4096\n",
       [](const TarvelOptions& o) { EXPECT_EQ(o.data_buffer_size, 4096); },
       "Unknown line `nothing=1`, skipped\nUnknown line ``, skipped\n"},
      {"not a number", "max_computer_name=abc\n",
       [](const TarvelOptions& o) { EXPECT_EQ(o.max_computer_name, 0); }, ""},
      {"a huge unknown line is echoed cut", "q" + std::string(10 << 20, 'x') + "\nzk_timeout=9\n",
       [](const TarvelOptions& o) { EXPECT_EQ(o.zk_timeout, 9); }, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Needed for each case because text options survive a parse: the service_url of the second
    // case would otherwise reach the later ones.
    tarvel_options() = TarvelOptions();
    WriteFile("opts.cfg", tc.text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_options("opts.cfg"), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (tc.stderr_text != nullptr) {
      EXPECT_EQ(err, tc.stderr_text);
    } else {
      // The echo keeps 256 bytes of the line, "q" and 255 of the x characters.
      EXPECT_EQ(err, "Unknown line `q" + std::string(255, 'x') + "`, skipped\n");
    }
    tc.check(tarvel_options());
  }
}

TEST(TarvelOptionsTest, EachParseResetsTheNumbersAndKeepsTheTexts) {
  SdkCaseDir dir;
  WriteFile("a.cfg", "zk_timeout=1\ndata_buffer_size=2\nmax_computer_name=3\ncfg_dump_path=/d/\n");
  ASSERT_EQ(parse_options("a.cfg"), 0);
  EXPECT_EQ(tarvel_options().zk_timeout, 1);
  WriteFile("b.cfg", "local_log_file=x.log\n");
  ASSERT_EQ(parse_options("b.cfg"), 0);
  const TarvelOptions& o = tarvel_options();
  // b.cfg names none of the three numbers, so 1, 2 and 3 from a.cfg fall back to 5000, 10240 and
  // 256, while the dump path from a.cfg remains.
  EXPECT_EQ(o.zk_timeout, 5000);
  EXPECT_EQ(o.data_buffer_size, 10240);
  EXPECT_EQ(o.max_computer_name, 256);
  EXPECT_EQ(o.cfg_dump_path, "/d/");
  EXPECT_EQ(o.local_log_file, "x.log");
  ASSERT_EQ(parse_options("missing.cfg"), 0);  // read as empty
  EXPECT_EQ(tarvel_options().cfg_dump_path, "/d/");
  EXPECT_EQ(tarvel_options().path_get_sub_url, "/tarvel/v1/path/get.do");
  EXPECT_NE(tarvel_options().service_url.find(":2405"), std::string::npos);
}

TEST(TarvelOptionsTest, KnownKeyWithoutEqualsFailsAndChangesNothing) {
  SdkCaseDir dir;
  WriteFile("bad.cfg", "zk_timeout=7\nzk_timeout = 3000\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_options("bad.cfg"), kTarvelBadArgument);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "can not parse the token `zk_timeout = 3000`\n");
  // The first line, zk_timeout=7, was valid, but the error in the second keeps it from taking
  // effect.
  EXPECT_EQ(tarvel_options().zk_timeout, 5000);
  // The echo of a line it cannot parse is cut to 256 bytes, however long the line.
  WriteFile("long.cfg", "zk_timeout " + std::string(10 << 20, 'y') + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_options("long.cfg"), kTarvelBadArgument);
  // "zk_timeout " is 11 bytes, so 245 of the y characters fill the echo up to 256.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "can not parse the token `zk_timeout " + std::string(245, 'y') + "`\n");
}

TEST(TarvelSdkLogTest, DefaultsLogFileAndLevels) {
  SdkCaseDir dir;
  ASSERT_EQ(start_sdk_log(), 0);
  const rulk::common::Log_Cfg_Rec& cfg = SdkLog::instance()->cfg();
  EXPECT_EQ(cfg.file, "./log/./libTarvel.log");
  EXPECT_EQ(cfg.title, "Tarvel CPP SDK Logging Information");
  EXPECT_EQ(cfg.level, 71);
  EXPECT_EQ(cfg.console_level, 71);
  EXPECT_EQ(cfg.config_path, "");
  tarvel_log_info("info line");
  tarvel_log_debug("debug line");
  tarvel_log_error("error line");
  // The file is read after the release so that the closing End-Time line can be checked too.
  release_sdk_log();
  EXPECT_EQ(SdkLog::instance(), nullptr);
  const std::string text = ReadFile("log/libTarvel.log");
  EXPECT_NE(text.find("Subject :    Tarvel CPP SDK Logging Information"), std::string::npos);
  EXPECT_NE(text.find("[ERR]"), std::string::npos);
  // At the default level the error line reaches the file, but the info and debug lines do not.
  EXPECT_EQ(text.find("info line"), std::string::npos);
  EXPECT_EQ(text.find("debug line"), std::string::npos);
  EXPECT_NE(text.find("End-Time"), std::string::npos);

  // The settings file raises the level; a later start makes the log again.
  WriteFile("libTarvel.cfg", "[logger]\nlevel=debug\nstyle=16\nhead=0\n");
  ASSERT_EQ(start_sdk_log(), 0);
  tarvel_log_debug("debug %d", 2);
  release_sdk_log();
  EXPECT_NE(ReadFile("log/libTarvel.log").find("debug 2\n"), std::string::npos);
}

TEST(TarvelSdkLogTest, FailedOpenLeavesNothingStarted) {
  SdkCaseDir dir;
  // A plain file takes the directory's name, so the log cannot be opened below it and the start
  // must fail without leaving an instance behind.
  WriteFile("log", "a file where the log directory should be");
  EXPECT_EQ(start_sdk_log(), ENOTDIR);
  EXPECT_EQ(SdkLog::instance(), nullptr);
}

TEST(TarvelHostsTest, NamesToAddressTexts) {
  SdkCaseDir dir;
  testing::SdkLogFile log(dir.path());
  // A DNS label holds at most 63 bytes, so one of 64 is invalid whatever network the test runs on.
  const std::string unknown = std::string(64, 'x') + ".invalid";  // fails without a query
  std::string out;
  EXPECT_EQ(TarvelGetHost("localhost:80", out), 0);
  EXPECT_EQ(out, "127.0.0.1:80");
  EXPECT_EQ(TarvelGetHost("127.0.0.1", out), 0);
  EXPECT_EQ(out, "127.0.0.1");
  // A marker that shows a failed lookup does not write to out.
  out = "kept";
  EXPECT_EQ(TarvelGetHost(unknown + ":1", out), kTarvelHostUnknown);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(log.count("[WAN] TarvelUtil::TarvelGetHost | get invalid host:" + unknown +
                      ", url:" + unknown + ":1"),
            1);

  std::string zoo = "";
  EXPECT_EQ(TarvelGetZooHost("localhost:2181,127.0.0.1:2182", zoo), 0);
  EXPECT_EQ(zoo, "127.0.0.1:2181,127.0.0.1:2182");
  EXPECT_EQ(TarvelGetZooHost("localhost:1,,localhost:2", zoo), kTarvelHostUnknown);
  EXPECT_EQ(zoo, "");
  EXPECT_EQ(log.count("[ERR] TarvelUtil::TarvelGetZooHost | get Mulitzoo fail with err:11001"), 1);

  std::vector<std::string> http;
  EXPECT_EQ(TarvelGetHttpHost("localhost:2405,127.0.0.1:8080", http), 0);
  EXPECT_EQ(http, (std::vector<std::string>{"127.0.0.1:2405", "127.0.0.1:8080"}));
  EXPECT_EQ(TarvelGetHttpHost("localhost:1," + unknown, http), kTarvelHostUnknown);
  // The two addresses of the successful call are removed along with the one just resolved.
  EXPECT_TRUE(http.empty());
  EXPECT_EQ(TarvelGetHttpHost(unknown, http), kTarvelHostUnknown);
  // Counts 1 although two calls failed, because the list with a comma logs "get Multihttp fail"
  // instead.
  EXPECT_EQ(log.count("[ERR] TarvelUtil::TarvelGetHttpHost | fail with err:11001"), 1);

  std::string local;
  // Requires that the machine's own host name resolves to an IPv4 address.
  EXPECT_EQ(TarvelGetLocalHost(local), 0);
  EXPECT_FALSE(local.empty());
  EXPECT_EQ(local.find(':'), std::string::npos);
}

TEST(TarvelFilesTest, CreateDirLevelsInOrder) {
  SdkCaseDir dir;
  // The path has four levels, ".", "./a", "./a/b" and "./a/b/c", so it is refused without
  // all_levels, and the next line checks that nothing was created.
  EXPECT_EQ(TarvelCreateDir("./a/b/c", false, false), -1);
  EXPECT_FALSE(fs::exists("a"));
  EXPECT_EQ(TarvelCreateDir("./a/b/c", false, true), 0);
  EXPECT_TRUE(TarvelIsDir("a/b/c"));
  EXPECT_EQ(TarvelCreateDir("./a/b/c", false, true), 0);
  EXPECT_EQ(TarvelCreateDir("./a/b/c", true, true), -1);
  EXPECT_EQ(TarvelCreateDir("single", false, false), 0);
  // An absolute path with a trailing slash: the existing folders above are skipped, and the slash
  // adds no level after "y".
  EXPECT_EQ(TarvelCreateDir(dir.path() + "/x/y/", false, true), 0);
  EXPECT_TRUE(TarvelIsDir("x/y"));
  WriteFile("f", "12345");
  EXPECT_TRUE(TarvelIsFile("f"));
  EXPECT_FALSE(TarvelIsDir("f"));
  EXPECT_FALSE(TarvelIsFile("a"));
  // mkdir on "f" gives EEXIST, which is let pass; the error comes from "f/g", whose parent is a
  // file.
  EXPECT_EQ(TarvelCreateDir("f/g", false, true), ENOTDIR);
  EXPECT_EQ(TarvelGetFileSize("f"), 5);
  EXPECT_EQ(TarvelGetFileSize("none"), 0);
  // 300 bytes exceed the limit of 259, so the path is refused before any mkdir.
  EXPECT_EQ(TarvelCreateDir(std::string(300, 'd'), false, true), ENAMETOOLONG);
}

TEST(TarvelCodingTest, Base64AndMd5) {
  // "YW Jj" stops at the blank with 12 bits read, enough for "a" alone, and "Y" has just 6 bits,
  // too few for a byte. "AAEA" decodes to bytes that include zeros, so its expected text needs an
  // explicit length.
  const std::pair<std::string, std::string> cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YW Jj", "a"},
      {"YQ", "a"},
      {"Y", ""},
      {"YW\nJj", "a"},
      {"", ""},
      {"AAEA", std::string("\0\1\0", 3)},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // Starting with "<" shows that the decoder appends to out and does not replace it.
    std::string out = "<";
    EXPECT_EQ(TarvelBase64Decode(in, out), 0);
    EXPECT_EQ(out, "<" + want);
  }
  std::string hex;
  EXPECT_EQ(TarvelMd5Hex("abc", hex), 0);
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  // The length 3 is given because a plain literal would end at the zero byte.
  EXPECT_EQ(TarvelMd5Hex(std::string("a\0b", 3), hex), 0);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_NE(hex, "0cc175b9c0f1b6a831c399e269772661");  // md5("a"): the zero byte counts
}

}  // namespace
}  // namespace tarvel
