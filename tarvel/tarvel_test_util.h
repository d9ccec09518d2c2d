#pragma once
// Test helpers of the SDK: a fresh working directory for one test, the SDK log started in it,
// the lines of a file and a port that refuses connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/temp_dir.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_options.h"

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

// Runs the test in a fresh directory (the SDK's files are relative to it) with default options;
// puts the working directory and the options back afterwards.
class InTempDir {
 public:
  InTempDir() : saved_options_(tarvel_options()) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    if (::chdir(dir_.path().c_str()) != 0) std::abort();
    tarvel_options() = TarvelOptions();
  }
  ~InTempDir() {
    while (SdkLog::instance() != nullptr) SdkLog::release_log_singleton();
    tarvel_options() = saved_options_;
    if (::chdir(old_.c_str()) != 0) std::abort();
  }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  ::test::TempDir dir_;
  std::string old_;
  TarvelOptions saved_options_;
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
