#pragma once
// The working folder of a test case, put back on every path. test::InDir makes a folder the
// process's working folder while it lives and restores the earlier one when it goes, also when
// an assertion ends the case early, so that the next cases do not run in a folder that may be
// removed by then. test::InTempDir does the same with a fresh test::TempDir of its own (the
// folder goes after the working folder is back). A change of folder that fails aborts the
// program: a case must not go on writing into the wrong folder.
//
//   TEST(LogTest, DefaultFileLandsInTheWorkingFolder) {
//     test::InTempDir dir("log");           // ./app.log is dir.path() + "/app.log"
//     ...
//   }
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "test/support/temp_dir.h"

namespace test {

class InDir {
 public:
  explicit InDir(const std::string& dir) {
    std::error_code ec;
    old_ = std::filesystem::current_path(ec);
    if (ec) Fail("cannot read the working folder", ec);
    std::filesystem::current_path(dir, ec);
    if (ec) Fail("cannot change the working folder to " + dir, ec);
  }
  ~InDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    if (ec) Fail("cannot change the working folder back to " + old_.string(), ec);
  }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  [[noreturn]] static void Fail(const std::string& what, const std::error_code& ec) {
    fprintf(stderr, "test::InDir: %s: %s\n", what.c_str(), ec.message().c_str());
    abort();
  }

  std::filesystem::path old_;
};

class InTempDir {
 public:
  explicit InTempDir(const std::string& prefix = "test") : dir_(prefix), in_(Made(dir_)) {}
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  static const std::string& Made(const TempDir& d) {
    if (d.path().empty()) {
      fprintf(stderr, "test::InTempDir: cannot make a temporary folder\n");
      abort();
    }
    return d.path();
  }

  TempDir dir_;  // declared first: removed after in_ has put the working folder back
  InDir in_;
};

}  // namespace test
