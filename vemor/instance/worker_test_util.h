#pragma once
// Test helpers of the worker tests: a span that records its tags, the log file that tests read
// back (test/support), engine actions written in the test that record their calls, and a session
// harness that runs one record with the real worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "brask/utils/logger.h"
#include "test/support/log_file.h"
#include "vemor/instance/service_inst.h"
#include "vemor/instance/worker.h"

namespace vemor::instance::testing {

using namespace std::chrono_literals;

using base::Eventually;

// Records "key=value" of its tags (children: "name:key=value").
class RecSpan : public TraceSpan {
 public:
  explicit RecSpan(std::string name = "", std::shared_ptr<std::vector<std::string>> tags = nullptr,
                   std::shared_ptr<std::mutex> mu = nullptr)
      : name_(std::move(name)),
        tags_(tags ? tags : std::make_shared<std::vector<std::string>>()),
        mu_(mu ? mu : std::make_shared<std::mutex>()) {}
  void WithTag(const std::string& key, const std::string& value) override {
    std::lock_guard lk(*mu_);
    tags_->push_back((name_.empty() ? "" : name_ + ":") + key + "=" + value);
  }
  std::string Meta() const override { return ""; }
  SpanPtr NewChild(const std::string& name) override {
    return std::make_shared<RecSpan>(name, tags_, mu_);
  }
  std::vector<std::string> tags() const {
    std::lock_guard lk(*mu_);
    return *tags_;
  }
  bool Has(const std::string& prefix) const {
    for (const auto& t : tags()) {
      if (t.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> tags_;
  std::shared_ptr<std::mutex> mu_;
};

using ::test::LogFile;

// Engine calls in order, shared with engine threads.
class Calls {
 public:
  void Add(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::vector<std::string> All() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count(const std::string& c) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& x : calls_) n += x == c;
    return n;
  }
  bool Has(const std::string& c) const { return Count(c) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

inline ActResult Fail(int code, const std::string& text) {
  ActResult r;
  r.code = code;
  r.err = frame::Error::New(text);
  return r;
}

inline protocol::MetaDesc Desc(const std::string& name, int type, StrMap attr = {}) {
  protocol::MetaDesc d;
  d.name = name;
  d.dataType = static_cast<protocol::MetaDesc::DataType>(type);
  d.attribute = std::move(attr);
  return d;
}

inline protocol::Payload Pl(const std::string& name, int type, int seq, int status,
                            std::string data, StrMap attr = {}) {
  protocol::Payload p;
  attr["seq"] = std::to_string(seq);
  attr["status"] = std::to_string(status);
  p.meta = Desc(name, type, std::move(attr));
  p.data = std::move(data);
  return p;
}

// One engine record run by the real worker.
class Harness {
 public:
  Harness() {
    env_ = std::make_shared<WorkerEnv>();
    env_->settings.empty_read_pause = 1ms;
    env_->settings.async_wait = 20s;
    env_->hooks.meter = [this](const ServiceInst::TaskAttrs&, const std::string& key, int64_t n) {
      std::lock_guard lk(mu_);
      meters_.push_back(key + "=" + std::to_string(n));
    };
    env_->hooks.metric = [this](const std::string& name, double, const StrMap& tags) {
      std::lock_guard lk(mu_);
      metrics_.push_back(name + " ret=" + tags.at("ret") + " sid=" + tags.at("sid") +
                         " gray=" + tags.at("gray"));
    };
    env_->hooks.event_log = [this](const std::string&, const StrMap&,
                                   const std::vector<eventStorage>& up,
                                   const std::vector<eventStorage>& down) {
      std::lock_guard lk(mu_);
      events_.push_back(std::to_string(up.size()) + "/" + std::to_string(down.size()));
    };
  }
  ~Harness() {
    if (inst_) {
      EXPECT_TRUE(inst_->Fini(30s));
    }
  }
  WorkerSettings& settings() { return env_->settings; }
  // The record's buffer waits (the worker's 1 s input wait) run on clock_, which the test moves.
  void UseFakeInputClock() { fake_input_clock_ = true; }
  WorkerHooks& hooks() { return env_->hooks; }

  // Starts a session of `in` (handle hdl) over `acts`.
  CodeErr Start(ActionTable acts, const protocol::LoaderInput& in, SessionSettings ss = {},
                ResourceFetch fetch = {}, const std::string& pbv = "v2",
                const std::string& hdl = "hdl-1") {
    inst_ = std::make_shared<ServiceInst>();
    InstTools tools;
    tools.log = log_.log();
    if (fake_input_clock_) tools.clock = &clock_;
    tools.settings = std::move(ss);
    // Items are kept for the event log, as when it is on in the program.
    if (env_->hooks.event_log) tools.settings.retain_items = true;
    tools.hooks.worker = MakeWorker(env_);
    if (fetch.perCnt > 0) {
      tools.hooks.fetch = [fetch](const StrMap&, const StrMap&, const std::string&, int,
                                  const SpanPtr&) { return fetch; };
    }
    inst_->Init(std::move(acts), std::move(tools));
    inst_->set_context(hdl);
    return inst_->ResLoad(nullptr, &in, span_, pbv);
  }
  // Hands one request of frames to the worker.
  CodeErr Send(int32_t sync_id, std::vector<protocol::Payload> pl,
               protocol::LoaderInput::SessState state = protocol::LoaderInput::STREAM) {
    protocol::LoaderInput in;
    in.state = state;
    in.sync_id = sync_id;
    in.pl = std::move(pl);
    return inst_->DataReq(&in, nullptr);
  }
  // Waits for the next entry of the output buffer.
  std::vector<buffer::DataMeta> Next(uint64_t wait_ms = 20000) {
    return inst_->outPutData.ReadDataWithTime(wait_ms).list;
  }
  bool WaitEnd() {
    return Eventually([&] { return !inst_->worker_running(); }, 30s);
  }
  std::vector<std::string> meters() {
    std::lock_guard lk(mu_);
    return meters_;
  }
  std::vector<std::string> metrics() {
    std::lock_guard lk(mu_);
    return metrics_;
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  LogFile log_;
  base::FakeClock clock_;
  std::shared_ptr<RecSpan> span_ = std::make_shared<RecSpan>();
  std::shared_ptr<ServiceInst> inst_;

 private:
  std::shared_ptr<WorkerEnv> env_;
  bool fake_input_clock_ = false;
  std::mutex mu_;
  std::vector<std::string> meters_;   // guarded by mu_
  std::vector<std::string> metrics_;  // guarded by mu_
  std::vector<std::string> events_;   // guarded by mu_
};

inline protocol::LoaderInput Session(protocol::LoaderInput::SessState state,
                                     std::vector<protocol::MetaDesc> expect, StrMap headers = {},
                                     StrMap params = {}) {
  protocol::LoaderInput in;
  in.state = state;
  in.expect = std::move(expect);
  headers.emplace("sid", "sid-1");
  in.headers = std::move(headers);
  in.params = std::move(params);
  return in;
}

}  // namespace vemor::instance::testing
