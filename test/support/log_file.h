#pragma once
// A synchronous debug-level logger writing to a file of its own, which the test reads back; the
// file is removed (with its own directory) with the object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "brask/utils/logger.h"
#include "test/support/temp_dir.h"

namespace test {

class LogFile {
 public:
  LogFile() : path_(dir_.path() + "/test.log") {
    auto l =
        brask::utils::NewLocalLog(brask::utils::SetLevel("debug"), brask::utils::SetFileName(path_),
                                  brask::utils::SetAsync(false));
    if (l.ok()) log_ = *l;
  }
  ~LogFile() {
    if (log_) brask::utils::StopLocalLog(*log_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::shared_ptr<brask::utils::Logger>& log() const { return log_; }
  std::string Text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
  // How often `s` stands in the file.
  int Count(const std::string& s) const {
    const std::string t = Text();
    int c = 0;
    for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++c;
    return c;
  }

 private:
  TempDir dir_{"test_log"};  // before path_: the path is made from it
  std::string path_;
  std::shared_ptr<brask::utils::Logger> log_;
};

}  // namespace test
