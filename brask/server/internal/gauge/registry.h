#pragma once
// brask/server/internal/gauge/registry.h: the server's private pull-style metrics registry.
//
// Four labelled gauge vectors, all labelled with the identity (sub, name, idc, cs) given once
// to initEx:
//   "module_delay"           + type
//   "concurrent_statistics"
//   "module_request"         + type, code
//   "eng_auth"               + type, ent   (registered, never given a series)
// toBuffer writes every family that holds a series in the text exposition format 0.0.4.
// Until initEx has run the registry is not ready and every operation does nothing.
//
// Thread-safety: every operation may be called from many tasks at once (a read-write lock
// guards the fields; the gauge families synchronise their own series). Nothing blocks beyond
// that lock. No exception leaves this class.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/status.h"

namespace prometheus {
class Registry;
class Gauge;
template <typename T>
class Family;
}  // namespace prometheus

namespace brask::server::gauge {

// Label record of one update; only class, type, code and ent are taken from it.
struct metricsConfigure {
  std::string metricsClass;
  std::string metricsType;
  std::string metricsCode;
  std::string metricsEnt;
  std::string name, idc, sub, cs;
};
using MetricsOpt = std::function<void(metricsConfigure&)>;
MetricsOpt WithMetricsClass(std::string v);
MetricsOpt WithMetricsType(std::string v);
MetricsOpt WithMetricsCode(std::string v);

struct metricsLabel {
  const char* MetricsName;
  const char* MetricsHelp;
  std::vector<std::string> MetricsLabels;
};
// The fixed gauge table, in registration order.
const std::vector<metricsLabel>& metricsLabelCollection();

// "metrics repeat initialization"
const base::Status& MetricsRepeatInit();
// "param err": an update named a class outside the gauge table.
const base::Status& MetricsParamErr();

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Builds the registry once; a second call logs and returns MetricsRepeatInit().
  base::Status initEx(const std::string& sub, const std::string& name, const std::string& idc,
                      const std::string& cs);
  bool ready() const;

  // Sets one series of the gauge named by WithMetricsClass; an unknown class is refused.
  base::Status withLabelValues(double value, const std::vector<MetricsOpt>& opts);
  // The locked set: the series of gauge `name` with these label values (in table order).
  base::Status withLabelValuesItem(const std::string& name, const std::vector<std::string>& values,
                                   double value);
  // The exposition, or none while not ready (or when encoding fails).
  std::optional<std::string> toBuffer() const;

 private:
  mutable std::shared_mutex mu_;
  bool ready_ = false;                                                          // guarded by mu_
  std::shared_ptr<prometheus::Registry> registry_;                              // guarded by mu_
  std::map<std::string, prometheus::Family<prometheus::Gauge>*> collectorMap_;  // guarded by mu_
  std::string sub_, svcName_, idc_, cs_;                                        // guarded by mu_
};

// The process-wide registry.
Registry& registryInst();

}  // namespace brask::server::gauge
