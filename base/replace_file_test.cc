#include "base/replace_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/support/temp_dir.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReplaceFileTest, ReplacesOnlyWhenEverythingWasWritten) {
  test::TempDir dir("replace_file");
  const std::string file = dir.path() + "/cache.conf";
  ASSERT_EQ(base::ReplaceFile(file, "[a]\nb = 1\n"), 0);
  EXPECT_EQ(Read(file), "[a]\nb = 1\n");
  ASSERT_EQ(base::ReplaceFile(file, "new"), 0);
  EXPECT_EQ(Read(file), "new");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // Every write fails (a file-size limit of 0, in a child so that the limit stays there): the
  // old file keeps its bytes and the aside file goes.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    bool opened = false;
    const int err = base::ReplaceFile(file, "longer text that cannot be written", &opened);
    ::_exit(err == EFBIG && opened ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read(file), "new");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // No folder to write the aside file in: not opened, nothing made.
  bool opened = true;
  EXPECT_EQ(base::ReplaceFile(dir.path() + "/missing/x.conf", "x", &opened), ENOENT);
  EXPECT_FALSE(opened);
}

}  // namespace
