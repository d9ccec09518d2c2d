/*
 * Turns service change callbacks into plain strings that a test can compare or wait for. Each
 * callback formats its arguments with the matching free function and hands the line to Add, which
 * stores it under a mutex before it runs the hook and the optional throw. The waiting methods poll
 * copies of the stored lines, so callbacks may arrive on another thread meanwhile.
 */
#pragma once
// For tests and the probe program: one text line per service handler call, and a handler that
// records them.
//   "OnServiceInstanceChanged <svc> <ver> INSTANCEADDED:[a b] INSTANCEREMOVE:[c]"
//   "OnServiceConfigChanged <svc> <ver> <configuration text>"
//   "OnServiceInstanceConfigChanged <svc> <ver> <addr> valid=<true|false> <user configuration>"
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "pelkin/common/common.h"

namespace pelkin::testing {

inline std::string Addresses(const common::InstanceList& list) {
  std::string out = "[";
  // The blank goes before every address but the first: a and b give "[a b]", an empty list gives
  // "[]".
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i]->Addr;
  return out + "]";
}

inline std::string InstanceLine(const std::string& svc, const std::string& ver,
                                const std::vector<common::ServiceInstanceChangedEvent>& events) {
  std::string out = "OnServiceInstanceChanged " + svc + " " + ver;
  // Without events the line ends after the version, with no trailing blank.
  for (const auto& e : events) out += " " + e.EventType + ":" + Addresses(e.ServerList);
  return out;
}

inline std::string ConfigLine(const std::string& svc, const std::string& ver,
                              const common::ServiceConfig& c) {
  return "OnServiceConfigChanged " + svc + " " + ver + " " + c.JsonConfig;
}

inline std::string InstanceConfigLine(const std::string& svc, const std::string& ver,
                                      const std::string& addr,
                                      const common::ServiceInstanceConfig& c) {
  return "OnServiceInstanceConfigChanged " + svc + " " + ver + " " + addr +
         " valid=" + (c.IsValid ? "true" : "false") + " " + c.UserConfig;
}

// Records every call; `during` runs inside each call (after recording), `throws` makes every
// call throw after that.
class ServiceRecorder : public common::ServiceChangedHandler {
 public:
  bool OnServiceConfigChanged(const std::string& s, const std::string& v,
                              const common::ServiceConfig& c) override {
    return Add(ConfigLine(s, v, c));
  }
  bool OnServiceInstanceChanged(
      const std::string& s, const std::string& v,
      const std::vector<common::ServiceInstanceChangedEvent>& e) override {
    return Add(InstanceLine(s, v, e));
  }
  bool OnServiceInstanceConfigChanged(const std::string& s, const std::string& v,
                                      const std::string& a,
                                      const common::ServiceInstanceConfig& c) override {
    return Add(InstanceConfigLine(s, v, a, c));
  }

  // Returns a copy, so the caller can search it without the lock while Add goes on appending.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Compares whole lines; a part of a line does not count.
  bool Has(const std::string& line) {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool WaitFor(const std::string& line) {
    return base::Eventually([&] { return Has(line); });
  }
  // Counts from construction, since lines are never cleared, and is also true when more than n
  // have arrived.
  bool WaitForCount(std::size_t n) {
    return base::Eventually([&] { return Lines().size() >= n; });
  }

  // Not guarded by mu_: set it before calls can arrive on another thread.
  std::function<void()> during;
  std::atomic<bool> throws{false};

 private:
  bool Add(std::string line) {
    {
      // The lock ends with this block, so `during` may itself call Lines or Has; mu_ is not
      // recursive.
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(line));
    }
    if (during) during();
    if (throws) throw std::runtime_error("handler broke");
    return true;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pelkin::testing
