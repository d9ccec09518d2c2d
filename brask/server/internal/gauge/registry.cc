#include "brask/server/internal/gauge/registry.h"

#include <exception>
#include <mutex>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "brask/utils/std_logger.h"

namespace brask::server::gauge {

MetricsOpt WithMetricsClass(std::string v) {
  return [v = std::move(v)](metricsConfigure& c) { c.metricsClass = v; };
}
MetricsOpt WithMetricsType(std::string v) {
  return [v = std::move(v)](metricsConfigure& c) { c.metricsType = v; };
}
MetricsOpt WithMetricsCode(std::string v) {
  return [v = std::move(v)](metricsConfigure& c) { c.metricsCode = v; };
}

const std::vector<metricsLabel>& metricsLabelCollection() {
  static const auto* t = new std::vector<metricsLabel>{
      {"module_delay", "module_delay", {"sub", "name", "idc", "cs", "type"}},
      {"concurrent_statistics", "concurrent_statistics", {"sub", "name", "idc", "cs"}},
      {"module_request", "module_request", {"sub", "name", "idc", "cs", "type", "code"}},
      {"eng_auth", "eng_auth", {"sub", "name", "idc", "cs", "type", "ent"}},
  };
  return *t;
}

const base::Status& MetricsRepeatInit() {
  static const auto* e = new base::Status("metrics repeat initialization");
  return *e;
}
const base::Status& MetricsParamErr() {
  static const auto* e = new base::Status("param err");
  return *e;
}

Registry::Registry() = default;
Registry::~Registry() = default;

base::Status Registry::initEx(const std::string& sub, const std::string& name,
                              const std::string& idc, const std::string& cs) {
  std::unique_lock lk(mu_);
  if (ready_) {
    lk.unlock();
    brask::utils::loggerStd().Output_("metrics repeat initialization");
    return MetricsRepeatInit();
  }
  try {
    auto reg = std::make_shared<prometheus::Registry>();
    std::map<std::string, prometheus::Family<prometheus::Gauge>*> families;
    for (const metricsLabel& row : metricsLabelCollection())
      families[row.MetricsName] =
          &prometheus::BuildGauge().Name(row.MetricsName).Help(row.MetricsHelp).Register(*reg);
    registry_ = std::move(reg);
    collectorMap_ = std::move(families);
  } catch (const std::exception& e) {
    return base::Status(std::string("metrics registry: ") + e.what());
  }
  sub_ = sub;
  svcName_ = name;
  idc_ = idc;
  cs_ = cs;
  ready_ = true;
  return base::Status();
}

bool Registry::ready() const {
  std::shared_lock lk(mu_);
  return ready_;
}

base::Status Registry::withLabelValues(double value, const std::vector<MetricsOpt>& opts) {
  std::vector<std::string> id;
  {
    std::shared_lock lk(mu_);
    if (!ready_) return base::Status();
    id = {sub_, svcName_, idc_, cs_};
  }
  metricsConfigure c;
  for (const auto& o : opts)
    if (o) o(c);
  if (c.metricsClass == "module_delay") {
    id.push_back(c.metricsType);
  } else if (c.metricsClass == "concurrent_statistics") {
  } else if (c.metricsClass == "module_request") {
    id.push_back(c.metricsType);
    id.push_back(c.metricsCode);
  } else if (c.metricsClass == "eng_auth") {
    id.push_back(c.metricsType);
    id.push_back(c.metricsEnt);
  } else {
    return MetricsParamErr();
  }
  return withLabelValuesItem(c.metricsClass, id, value);
}

base::Status Registry::withLabelValuesItem(const std::string& name,
                                           const std::vector<std::string>& values, double value) {
  std::shared_lock lk(mu_);
  if (!ready_) return base::Status();
  auto it = collectorMap_.find(name);
  const metricsLabel* row = nullptr;
  for (const metricsLabel& r : metricsLabelCollection())
    if (name == r.MetricsName) row = &r;
  if (it == collectorMap_.end() || row == nullptr || row->MetricsLabels.size() != values.size())
    return MetricsParamErr();
  prometheus::Labels labels;
  for (std::size_t i = 0; i < values.size(); ++i) labels[row->MetricsLabels[i]] = values[i];
  try {
    it->second->Add(labels).Set(value);
  } catch (const std::exception& e) {
    return base::Status(std::string("metrics set: ") + e.what());
  }
  return base::Status();
}

std::optional<std::string> Registry::toBuffer() const {
  std::shared_lock lk(mu_);
  if (!ready_) return std::nullopt;
  try {
    std::vector<prometheus::MetricFamily> families = registry_->Collect();
    // A family without series is left out, as a gatherer does.
    std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
    return prometheus::TextSerializer().Serialize(families);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Registry& registryInst() {
  // Process-wide: every component's gauges go to the one registry the metrics command reads.
  static auto* r = new Registry();
  return *r;
}

}  // namespace brask::server::gauge
