#pragma once
// Test helpers of the pool tests: a session manager on a fake clock, a pool over it and a
// worker whose end the test controls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "base/eventually.h"
#include "base/clock.h"
#include "brask/utils/logger.h"
#include "brask/server/session/session_manager.h"
#include "vemor/instance/manager.h"
#include "test/support/temp_dir.h"

namespace vemor::instance::testing {

using namespace std::chrono_literals;

using base::Eventually;

// A gate that workers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the test body ends, however it ends: a failed assertion must not leave a
// worker waiting at it while the pool is torn down.
struct OpenAtEnd {
  std::shared_ptr<Gate> gate;
  ~OpenAtEnd() { gate->Open(); }
};

inline protocol::MetaDesc Desc(const std::string& name, protocol::MetaDesc::DataType t,
                               StrMap attr = {}) {
  protocol::MetaDesc d;
  d.name = name;
  d.dataType = t;
  d.attribute = std::move(attr);
  return d;
}

class PoolFixture : public ::testing::Test {
 protected:
  // Session manager of `max` sessions (ttl 1 s, scan every 1 s) and a pool of `lic` records.
  void Make(int lic, int32_t max, PoolOptions options = {}) {
    auto r = brask::server::NewSessionManager({
        brask::server::WithSessionManagerTaskSize(1),
        brask::server::WithSessionManagerTaskChannelSize(10),
        brask::server::WithSessionManagerMaxLic(max),
        brask::server::WithSessionManagerBestLic(max),
        brask::server::WithSessionManagerTimeout(1s),
        brask::server::WithSessionManagerRollTime(1s),
        brask::server::WithSessionManagerClock(clock_),
    });
    ASSERT_TRUE(r.ok()) << r.status().text();
    cache_ = *r;
    clock_.WaitForSleepers(1);
    log_file_ = tmp_.path() + "/pool.log";
    auto log = brask::utils::NewLocalLog(brask::utils::SetLevel("debug"),
                                         brask::utils::SetFileName(log_file_),
                                         brask::utils::SetAsync(false));
    ASSERT_TRUE(log.ok()) << log.status().text();
    PoolTools tools;
    tools.log = *log;
    tools.cache = cache_;
    tools.ip = "10.0.0.1";
    tools.port = 5090;
    tools.set_lb_type = [this](const std::string& v) {
      std::lock_guard lk(mu_);
      lb_type_ = v;
    };
    if (!options.counters) options.counters = &counters_;
    pool_ = std::make_unique<Manager>();
    CodeErr st = pool_->Init(lic, 1, {}, tools, std::move(options));
    ASSERT_EQ(st.code, 0);
  }

  void TearDown() override {
    if (pool_) pool_->Fini();
    pool_.reset();  // the fake clock stands still: no expiry callback runs meanwhile
    cache_.reset();
  }

  // Expires every idle session: moves the clock past the time-out until the table is empty.
  void ExpireAll() {
    ASSERT_TRUE(Eventually([&] {
      clock_.Advance(1s);
      return cache_->NowLic() == 0;
    }));
  }

  // The log written so far.
  std::string LogText() {
    std::ifstream f(log_file_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string lb_type() {
    std::lock_guard lk(mu_);
    return lb_type_;
  }

  test::TempDir tmp_{"pool_test"};
  base::FakeClock clock_;
  AppCounters counters_;
  std::shared_ptr<brask::server::SessionManager> cache_;
  std::unique_ptr<Manager> pool_;
  std::mutex mu_;
  std::string lb_type_;  // guarded by mu_
  std::string log_file_;
};

}  // namespace vemor::instance::testing
