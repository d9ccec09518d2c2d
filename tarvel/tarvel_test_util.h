#pragma once
// Test helpers of the SDK: its state for one test in a fresh working folder, the SDK log started
// in it, the lines of a file and a port that refuses connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/in_dir.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_options.h"

namespace tarvel {

// For tests that count them: lets the next ZooKeeper library line of every kind through
// (defined in tarvel_zkcli.cc, beside the repeat limit it clears).
void TEST_ClearZooLogLimit();

}  // namespace tarvel

namespace tarvel::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A loopback port that refuses connections (bound once, then closed).
inline int RefusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// The SDK's process-wide state for one test: a fresh working folder (the SDK's files are relative
// to it; test::InTempDir) and default options; the SDK log is released, the options and the
// working folder are put back afterwards.
class SdkCaseDir {
 public:
  SdkCaseDir() : saved_options_(tarvel_options()) { tarvel_options() = TarvelOptions(); }
  ~SdkCaseDir() {
    while (SdkLog::instance() != nullptr) SdkLog::release_log_singleton();
    tarvel_options() = saved_options_;
  }
  SdkCaseDir(const SdkCaseDir&) = delete;
  SdkCaseDir& operator=(const SdkCaseDir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TarvelOptions saved_options_;
  ::test::InTempDir dir_{"tarvel"};  // goes after the destructor's body has released the log
};

// The SDK log of the test: every level, lines "[LVL] text", no banner, flushed per line.
class SdkLogFile {
 public:
  explicit SdkLogFile(const std::string& dir) : file_(dir + "/sdk.log") {
    rulk::common::Log_Cfg_Rec cfg(file_.c_str(), "Tarvel CPP SDK Logging Information", 0);
    cfg.level = -1;
    cfg.console_level = 0;
    cfg.style = 20;
    cfg.head = false;
    cfg.flush = true;
    SdkLog::create_log_singleton(cfg);
  }
  ~SdkLogFile() {
    while (SdkLog::instance() != nullptr) SdkLog::release_log_singleton();
  }
  std::vector<std::string> lines() const { return Lines(ReadFile(file_)); }
  int count(const std::string& part) const {
    int n = 0;
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::string file_;
};

}  // namespace tarvel::testing
