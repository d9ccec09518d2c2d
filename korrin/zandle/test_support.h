#pragma once
// Test helpers for the event library: a logger that records what it is given, and a fixture
// that puts the library-wide state back to its defaults around each test.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "korrin/zandle/log.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {

// For tests: the clock behind CurrentTimeMillis and LibraryClock (defined in state.cc). It must
// outlive its use: a test puts Clock::Real() back.
void TEST_SetClock(base::Clock& clock);

}  // namespace korrin::zandle

namespace korrin::zandle::testing {

class RecordingLogger : public CustomLogInterface {
 public:
  struct Entry {
    std::string level;    // "debug", "info", "error"
    std::string format;   // as given, with the prefix
    std::string message;  // formatted
  };
  void Debugf(std::string_view f, std::span<const base::FmtArg> a) override { Add("debug", f, a); }
  void Infof(std::string_view f, std::span<const base::FmtArg> a) override { Add("info", f, a); }
  void Errorf(std::string_view f, std::span<const base::FmtArg> a) override { Add("error", f, a); }

  std::vector<Entry> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& e : entries())
      if (e.level == level) out.push_back(e.message);
    return out;
  }

 private:
  void Add(const char* level, std::string_view f, std::span<const base::FmtArg> a) {
    std::lock_guard lk(mu_);
    entries_.push_back({level, std::string(f), base::SprintfArgs(f, a.data(), a.size())});
  }
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Resets settings, queues, clock, counters and the last error; installs a recording logger.
class ZandleTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    Reset();
    TEST_SetClock(base::Clock::Real());
  }
  void Reset() {
    ClearRepeats();  // each test's clock starts afresh
    log_ = std::make_shared<RecordingLogger>();
    Settings s;
    s.Logger = log_;
    SetSettings(s);
    InstallQueues({});
    ClearRuntimeErrorInterpolation();
    auto& g = gauges();
    g.flushSuccessGauge = 0;
    g.flushSpillGauge = 0;
    g.flushFailedGauge = 0;
    g.consumerSendGauge = 0;
    g.consumerHBaseSendGauge = 0;
    g.consumerOSSSendGauge = 0;
  }
  // Changes some settings, keeping the recording logger.
  template <typename F>
  void Configure(F change) {
    Settings s = *GetSettings();
    change(s);
    SetSettings(s);
  }
  std::shared_ptr<RecordingLogger> log_;
};

// A usable sid: 32 characters with the time digits 18bcfe56800 at positions 14 to 24.
inline const std::string kSid = "0123456789abcd18bcfe56800xxxxxxx";

}  // namespace korrin::zandle::testing
