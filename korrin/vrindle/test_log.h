/*
 * Collects formatted log lines in memory behind one mutex, so that tests can search them while
 * library tasks are still logging.
 */
#pragma once
// Test logger: keeps every library line as "<level> <formatted text>".
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "korrin/vrindle/vrindle.h"

namespace korrin::vrindle {

class RecordingLog : public CustomLogInterface {
 public:
  void Debugf(std::string_view f, std::span<const base::FmtArg> a) override { Add("debug", f, a); }
  void Errorf(std::string_view f, std::span<const base::FmtArg> a) override { Add("error", f, a); }
  void Infof(std::string_view f, std::span<const base::FmtArg> a) override { Add("info", f, a); }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, which stays valid while more lines are added.
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Add(const char* level, std::string_view f, std::span<const base::FmtArg> a) {
    std::lock_guard lk(mu_);
    // Formats at once, since the arguments are only borrowed for the call.
    lines_.push_back(std::string(level) + " " + base::SprintfArgs(f, a.data(), a.size()));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace korrin::vrindle
