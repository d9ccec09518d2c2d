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
  void Debugf(std::string_view f, const base::FmtArg* a, std::size_t n) override { Add("debug", f, a, n); }
  void Errorf(std::string_view f, const base::FmtArg* a, std::size_t n) override { Add("error", f, a, n); }
  void Infof(std::string_view f, const base::FmtArg* a, std::size_t n) override { Add("info", f, a, n); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Add(const char* level, std::string_view f, const base::FmtArg* a, std::size_t n) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(level) + " " + base::SprintfArgs(f, a, n));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace korrin::vrindle
