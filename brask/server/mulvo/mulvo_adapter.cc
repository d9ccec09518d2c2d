/*
 * Collects settings through option closures, starts the metrics library from them when reporting
 * is on, and turns each reported value into one library record. The options write into a field
 * struct that initMulvo fills and the record path later reads, so initMulvo has to come first;
 * until then, or with reporting off, records are dropped with a success status.
 */
#include "brask/server/mulvo/mulvo_adapter.h"

#include <utility>

namespace brask::server {

// As in the other string options, the closure owns its text and copies it into the field, so one
// option can be applied to several adapters.
MulvoAdapterOpt WithMulvoAdapterMetricEndpoint(std::string v) {
  return [v = std::move(v)](MulvoAdapterFields& f) { f.endpoint = v; };
}
MulvoAdapterOpt WithMulvoAdapterMetricServiceName(std::string v) {
  return [v = std::move(v)](MulvoAdapterFields& f) { f.serviceName = v; };
}
MulvoAdapterOpt WithMulvoAdapterMetricPort(std::string v) {
  return [v = std::move(v)](MulvoAdapterFields& f) { f.port = v; };
}
MulvoAdapterOpt WithMulvoAdapterDs(std::string v) {
  return [v = std::move(v)](MulvoAdapterFields& f) { f.ds = v; };
}
MulvoAdapterOpt WithMulvoAdapterAble(bool v) {
  return [v](MulvoAdapterFields& f) { f.able = v; };
}
// Closure, field and library settings share ownership of the logger.
MulvoAdapterOpt WithMulvoAdapterLogger(std::shared_ptr<mulvoLogInterface> v) {
  return [v = std::move(v)](MulvoAdapterFields& f) { f.logger = v; };
}
MulvoAdapterOpt WithMulvoAdapterMulvoDumpEnable(bool v) {
  return [v](MulvoAdapterFields& f) { f.mulvoDumpEnable = v; };
}
MulvoAdapterOpt WithMulvoAdapterMulvoDeliverEnable(bool v) {
  return [v](MulvoAdapterFields& f) { f.mulvoDeliverEnable = v; };
}
MulvoAdapterOpt WithMulvoAdapterMulvoHost(std::string v) {
  return [v = std::move(v)](MulvoAdapterFields& f) { f.mulvoHost = v; };
}
MulvoAdapterOpt WithMulvoAdapterMulvoPort(std::string v) {
  return [v = std::move(v)](MulvoAdapterFields& f) { f.mulvoPort = v; };
}
MulvoAdapterOpt WithMulvoAdapterMulvoBackend(int v) {
  return [v](MulvoAdapterFields& f) { f.mulvoBackend = v; };
}

MulvoAdapter::MulvoAdapter(korrin::mulvo::Settings library_base)
    : library_base_(std::move(library_base)) {}

// lib_ is the last member and so is destroyed first, while the fields are still alive.
MulvoAdapter::~MulvoAdapter() = default;

base::Status MulvoAdapter::initMulvo(const std::vector<MulvoAdapterOpt>& opts) {
  for (const auto& o : opts) {
    // An empty std::function would throw when called, so it is skipped.
    if (o) o(f_);
  }
  if (!f_.able) return {};
  // A later call keeps the existing library: changed logger, dump or delivery options reach f_ but
  // not the library, while host, port and backend are passed to Init again.
  if (!lib_) {
    korrin::mulvo::Settings s = library_base_;
    s.Logger = f_.logger;
    s.DumpEnable = f_.mulvoDumpEnable;
    s.DeliverEnable = f_.mulvoDeliverEnable;
    lib_ = std::make_unique<korrin::mulvo::Library>(std::move(s));
  }
  // lib_ stays set even if Init fails; later records then still go to Flush, whose status the
  // caller sees.
  return lib_->Init(f_.mulvoHost, f_.mulvoPort, f_.mulvoBackend);
}

base::Status MulvoAdapter::NewMetric(const std::string& name, double value,
                                     const std::vector<KV>& tags) {
  return newMetricWithNamePort(name, value, tags);
}

base::Status MulvoAdapter::newMetricWithNamePort(const std::string& name, double value,
                                                 const std::vector<KV>& tags) {
  if (!f_.able || !lib_) return {};
  korrin::mulvo::MetricData m = korrin::mulvo::NewMetricWithNamePort(
      f_.metricType, name, f_.endpoint, f_.serviceName, f_.port, f_.ds);
  m.WithValue(value);
  // Added after the identity tags, which lets a caller's tag replace one of the same name.
  for (const auto& kv : tags) m.Tag(kv, lib_->logger());
  return lib_->Flush(std::move(m));
}

}  // namespace brask::server
