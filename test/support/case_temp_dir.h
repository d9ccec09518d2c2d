#pragma once
// A scratch folder for the running test case: a test::TempDir that goes as the case ends (after
// its body and fixture are gone), for helpers that write files for the objects a case makes
// (configuration files, logs of clients the case holds). Call it only while a case runs.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test/support/temp_dir.h"

namespace test {

inline std::string CaseTempDir(const std::string& prefix = "case") {
  struct Dirs : ::testing::EmptyTestEventListener {
    std::mutex mu;
    std::vector<std::unique_ptr<TempDir>> dirs;  // guarded by mu
    void OnTestEnd(const ::testing::TestInfo&) override {
      std::lock_guard lk(mu);
      dirs.clear();
    }
  };
  // Owned by GoogleTest's listener list from here on.
  static Dirs* const d = [] {
    auto* x = new Dirs;
    ::testing::UnitTest::GetInstance()->listeners().Append(x);
    return x;
  }();
  std::lock_guard lk(d->mu);
  d->dirs.push_back(std::make_unique<TempDir>(prefix));
  return d->dirs.back()->path();
}

}  // namespace test
