#pragma once
// A synchronous debug-level logger writing to a file of its own, which the test reads back; the
// file is removed with the object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "brask/utils/logger.h"

namespace test {

class LogFile {
 public:
  LogFile() {
    static std::atomic<int> n{0};
    path_ = ::testing::TempDir() + "/test_log_" + std::to_string(getpid()) + "_" +
            std::to_string(n++) + ".log";
    auto l =
        brask::utils::NewLocalLog(brask::utils::SetLevel("debug"), brask::utils::SetFileName(path_),
                                  brask::utils::SetAsync(false));
    if (l.ok()) log_ = *l;
  }
  ~LogFile() {
    if (log_) brask::utils::StopLocalLog(*log_);
    std::remove(path_.c_str());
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
  std::string path_;
  std::shared_ptr<brask::utils::Logger> log_;
};

}  // namespace test
