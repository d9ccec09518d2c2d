#pragma once
// What the librulk tests share: a scratch working directory per test program (the library reads
// "rulk.cfg", "service.conf" and writes "qorv.log" relative to it) and a reader of the log
// lines written since a mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "rulk/src/config.h"
#include "rulk/src/load_balance.h"
#include "rulk/src/log.h"
#include "test/support/temp_dir.h"

namespace halcor::rulk {

// For tests that count them: lets the next save failure line of the service router through at
// once (defined in service_router.cc, beside the repeat limit it clears).
void TEST_ClearSaveFailureLimit();

// The clock of the connections' send and receive deadlines, process-wide: steady_clock::now
// until a test sets another; nullptr puts it back (defined in connection.cc).
void TEST_SetDeadlineClock(std::chrono::steady_clock::time_point (*now)());

// The nth thread (1 = the first) of the next start of an AsyncCache fails to start, as a thread
// the system refuses; 0 clears it (defined in async_cache.cc).
void TEST_FailAsyncWorkerStart(int nth);

}  // namespace halcor::rulk

namespace rulk_testing {

// Makes a fresh directory and changes into it, once per program (the library's log stays in
// the first one); returns its path.
inline std::string EnterScratchDir(const std::string& name) {
  // Made at the first call; removed with its content when the program ends.
  static ::test::TempDir dir(name);
  static const bool entered = !dir.path().empty() && ::chdir(dir.path().c_str()) == 0;
  if (!entered) std::abort();
  return dir.path();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Lines of the log file written after construction (or the last Take).
class LogTail {
 public:
  explicit LogTail(std::string path = "qorv.log") : path_(std::move(path)) {
    offset_ = ReadFile(path_).size();
  }
  std::string Take() {
    if (auto* log = halcor::rulk::LibraryLog::instance()) log->flush_file();  // DBG/INF lines
    const std::string all = ReadFile(path_);
    std::string out = all.size() > offset_ ? all.substr(offset_) : std::string();
    offset_ = all.size();
    return out;
  }

 private:
  std::string path_;
  std::size_t offset_;
};

// The endpoints a balancer hands out in one round, in its order: hand-outs until an entry
// comes again, then the rest of a second round (each hand-out moves its entry to the back, so
// after two whole rounds the order is what it was); empty when it has none.
inline std::vector<std::string> HandOutRound(halcor::rulk::LoadBalance& lb) {
  std::vector<std::string> out;
  std::shared_ptr<halcor::rulk::Endpoint> first;
  while (out.size() < 1000) {
    auto e = lb.get_endpoint();
    if (e == nullptr || e == first) break;
    if (first == nullptr) first = e;
    out.push_back(e->name);
  }
  for (std::size_t i = 1; i < out.size(); ++i) lb.get_endpoint();
  return out;
}

// Opens the library's log in the current directory with every level but TRC and PRF.
inline void StartTestLog() {
  if (halcor::rulk::LibraryLog::instance() != nullptr) return;
  halcor::rulk::LoggerSettings s("qorv.log", "test", 0);
  s.level = 63;
  s.console_level = 0;
  ASSERT_EQ(halcor::rulk::StartLibraryLog(s), 0);
}

}  // namespace rulk_testing
