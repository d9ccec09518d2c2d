/*
 * Exercises the file layer against a real temporary directory tree. Every case starts with a fresh
 * work directory below the temporary folder and runs inside a scratch current directory, so both
 * absolute and relative settings stay within that tree. Results are checked through the returned
 * values and by looking at the disk with stat or std::filesystem. The work and library directories
 * are process-wide, so cases must put back what they change.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sets the work directory before each case and resets it afterwards. cwd_ is declared after tmp_
// and therefore destroyed before it.
class ZarvoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // The result 0 also shows that "helvor" did not exist yet, since making an existing directory
    // gives -1.
    ASSERT_EQ(ZarvoFsetworkdir(dir_.c_str()), 0);
    work_ = dir_ + "/helvor";
    // Relative work directories land in a scratch current directory.
    fs::create_directory(dir_ + "/cwd");
    cwd_.emplace(dir_ + "/cwd");
  }
  void TearDown() override {
    // Runs while cwd_ is still alive, so the "helvor" this call may create lands in the scratch
    // folder.
    ZarvoFsetworkdir(nullptr);  // back to the relative default
  }
  std::string Full(const char* name) {
    char out[ZARVO_PATH_MAX];
    const int len = ZarvoFgetfullPath(out, name);
    // The returned length must match the text actually written, also when the name was cut to fit.
    EXPECT_EQ(len, static_cast<int>(std::strlen(out)));
    return out;
  }
  std::string Lib(const char* name) {
    char out[ZARVO_PATH_MAX];
    ZarvoFgetfulllibPath(out, name);
    return out;
  }
  ::test::TempDir tmp_{"zarvo_file"};
  std::string dir_, work_;
  std::optional<::test::InDir> cwd_;  // the working folder while the case runs
};

TEST_F(ZarvoFileTest, WorkDirectoryIsMadeOnceWithItsMode) {
  struct stat st;
  ASSERT_EQ(stat(work_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can only be read by setting it, so the second call puts the old value back.
  const mode_t mask = umask(0);
  umask(mask);
  // The process mask applies to the requested mode: with a mask of 022, 0774 becomes 0754.
  EXPECT_EQ(st.st_mode & 0777, 0774u & ~mask);
  EXPECT_EQ(ZarvoFgetworkdir(), work_);
  EXPECT_EQ(ZarvoFsetworkdir((dir_ + "/").c_str()), -1);  // exists already; same directory
  EXPECT_EQ(ZarvoFgetworkdir(), work_);
  // Only the last directory is made.
  EXPECT_EQ(ZarvoFsetworkdir((dir_ + "/no/such").c_str()), -1);
  EXPECT_FALSE(fs::exists(dir_ + "/no"));
}

TEST_F(ZarvoFileTest, NamesMapToPaths) {
  const std::string want = work_ + "/a.ini";
  EXPECT_EQ(Full("a.ini"), want);
  EXPECT_EQ(Full("./a.ini"), want);
  EXPECT_EQ(Full(".\\a.ini"), want);
  EXPECT_EQ(Full("/etc/x"), "/etc/x");
  EXPECT_EQ(Full("abspath:rel/x"), "rel/x");
  EXPECT_EQ(Full("abspath:"), "");
  const std::string long_name(600, 'n');
  // 512 bytes less the terminator leave 511 characters, counting the work directory and slash in
  // front of the name.
  EXPECT_EQ(Full(long_name.c_str()).size(), 511u);
  char out[ZARVO_PATH_MAX];
  EXPECT_EQ(ZarvoFgetfullPath(nullptr, "a"), 0);
  EXPECT_EQ(ZarvoFgetfullPath(out, nullptr), 0);
  EXPECT_EQ(ZarvoFgetfulllibPath(out, nullptr), 0);

  // Empty and NULL both select the relative "helvor". The first call creates it in the scratch
  // folder; the second returns -1 because it is there by then.
  EXPECT_EQ(ZarvoFsetworkdir(""), 0);
  EXPECT_TRUE(fs::is_directory(dir_ + "/cwd/helvor"));
  EXPECT_EQ(ZarvoFsetworkdir(nullptr), -1);
  EXPECT_STREQ(ZarvoFgetworkdir(), "helvor");
  EXPECT_EQ(Full("a.ini"), "helvor/a.ini");

  // Both spellings must give one slash between directory and name.
  for (const char* lib : {"/opt/lib", "/opt/lib/"}) {
    EXPECT_EQ(ZarvoFsetlibdir(lib), 0);
    EXPECT_EQ(Lib("m.so"), "/opt/lib/m.so");
    EXPECT_EQ(Lib("./m.so"), "/opt/lib/m.so");
    EXPECT_EQ(Lib("/abs/m.so"), "/abs/m.so");
  }
  EXPECT_EQ(ZarvoFsetlibdir(nullptr), 0);
  EXPECT_EQ(Lib("m.so"), "m.so");
  const std::string long_lib(400, 'l');
  ZarvoFsetlibdir(long_lib.c_str());
  // Of 400 characters 383 are kept, and the slash is added behind them.
  EXPECT_EQ(Lib("m.so"), std::string(383, 'l') + "/m.so");
  // TearDown resets only the work directory, so the library directory is cleared here.
  ZarvoFsetlibdir(nullptr);
}

TEST_F(ZarvoFileTest, LongWorkDirectories) {
  // One slash and 383 letters make 384 characters, the longest length accepted; d385 below is one
  // over.
  const std::string d384 = "/" + std::string(383, 'd');
  EXPECT_EQ(ZarvoFsetworkdir(d384.c_str()), -1);  // cannot be made, but it is taken whole
  EXPECT_EQ(ZarvoFgetworkdir(), d384 + "/helvor");
  const std::string d385 = "/" + std::string(384, 'd');
  EXPECT_EQ(ZarvoFsetworkdir(d385.c_str()), ZARVO_ERROR_INVALID_PARA_VALUE);
  // The refused call must leave the earlier directory in place.
  EXPECT_EQ(ZarvoFgetworkdir(), d384 + "/helvor");
}

TEST_F(ZarvoFileTest, ReadWriteSizeAndLines) {
  FILE* f = ZarvoFopen("data.bin", "w+b");
  ASSERT_NE(f, nullptr);
  // A starting value that no transfer here produces, so a count left unwritten would show.
  uint32_t count = 99;
  // 20 characters and a newline, then "line2" and a newline: 21 + 6 = 27 bytes.
  EXPECT_EQ(ZarvoFwrite(f, "0123456789abcdefghij\nline2\n", 27, &count), 0);
  EXPECT_EQ(count, 27u);
  EXPECT_EQ(ZarvoFflush(f), 0);
  EXPECT_EQ(ZarvoFseek(f, SEEK_SET, 23), 0);
  EXPECT_EQ(ZarvoFsize(f), 27);
  EXPECT_EQ(ftell(f), 23);  // kept
  char buf[32];
  // From position 23 only 4 of the 27 bytes remain, so asking for 10 is a short read: -2 with a
  // count of 4.
  EXPECT_EQ(ZarvoFread(f, buf, 10, &count), -2);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(ZarvoFread(f, buf, 1, nullptr), -2);
  EXPECT_NE(ZarvoFeof(f), 0);
  // Seeking back also clears the end-of-file mark left by the short reads.
  ZarvoFseek(f, SEEK_SET, 0);
  EXPECT_EQ(ZarvoFread(f, buf, 4, &count), 0);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Continues at byte 4, behind the block just read, and stops after the newline.
  ASSERT_NE(ZarvoFgets(f, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "456789abcdefghij\n");
  EXPECT_GE(ZarvoFputs(f, "tail"), 0);
  EXPECT_EQ(ZarvoFclose(f), 0);
  EXPECT_TRUE(fs::exists(work_ + "/data.bin"));

  // Both names are resolved under the work directory.
  EXPECT_EQ(ZarvoFrename("data.bin", "moved.bin"), 0);
  EXPECT_TRUE(fs::exists(work_ + "/moved.bin"));
  EXPECT_EQ(ZarvoFdelete("moved.bin"), 0);
  EXPECT_FALSE(fs::exists(work_ + "/moved.bin"));
  EXPECT_EQ(ZarvoFopen("missing", "rb"), nullptr);
}

TEST_F(ZarvoFileTest, NullArgumentsGiveTheirResults) {
  char buf[4];
  uint32_t count = 0;
  EXPECT_EQ(ZarvoFopen(nullptr, "r"), nullptr);
  EXPECT_EQ(ZarvoFopen("a", nullptr), nullptr);
  EXPECT_EQ(ZarvoFclose(nullptr), -1);
  EXPECT_EQ(ZarvoFsize(nullptr), -1);
  EXPECT_EQ(ZarvoFread(nullptr, buf, 1, &count), -1);
  EXPECT_EQ(ZarvoFwrite(nullptr, buf, 1, &count), -1);
  EXPECT_EQ(ZarvoFgets(nullptr, buf, 4), nullptr);
  EXPECT_EQ(ZarvoFputs(nullptr, "a"), -1);
  EXPECT_EQ(ZarvoFeof(nullptr), -1);
  EXPECT_EQ(ZarvoFflush(nullptr), -1);
  EXPECT_EQ(ZarvoFmkdir(nullptr, 0), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoFrename(nullptr, "a"), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoFrename("a", nullptr), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoFdelete(nullptr), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoFmkdirs(nullptr, 0755), ZARVO_ERROR_INVALID_PARA);
  // The prefix alone resolves to an empty path, which is refused before any directory is made.
  EXPECT_EQ(ZarvoFmkdirs("abspath:", 0755), ZARVO_ERROR_INVALID_PARA);
  // A real stream gets past the NULL file check, so the buffer and length checks are what gives
  // the results below.
  FILE* f = ZarvoFopen("x", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZarvoFread(f, nullptr, 1, &count), -1);
  EXPECT_EQ(ZarvoFread(f, buf, 0, &count), -1);
  EXPECT_EQ(ZarvoFgets(f, buf, 0), nullptr);
  ZarvoFclose(f);
}

TEST_F(ZarvoFileTest, MakeDirectoriesAlongThePath) {
  EXPECT_EQ(ZarvoFmkdir("one", 0), 0);
  EXPECT_EQ(ZarvoFmkdir("one", 0), -1);
  // The doubled slash and the trailing one must not count as components.
  EXPECT_EQ(ZarvoFmkdirs("a//b/c/", 0755), 0);
  EXPECT_TRUE(fs::is_directory(work_ + "/a/b/c"));
  EXPECT_EQ(ZarvoFmkdirs("a/b/c", 0755), 0);  // all there already
  FILE* f = ZarvoFopen("p", "wb");
  ASSERT_NE(f, nullptr);
  ZarvoFclose(f);
  // Cleared first so that the ENOTDIR below can only come from this call.
  errno = 0;
  EXPECT_EQ(ZarvoFmkdirs("p/b/c", 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // Lies outside the work directory, with both "abs" and "x" still to be made.
  EXPECT_EQ(ZarvoFmkdirs(("abspath:" + dir_ + "/abs/x").c_str(), 0755), 0);
  EXPECT_TRUE(fs::is_directory(dir_ + "/abs/x"));
}

}  // namespace
