#pragma once
// brask/server/mulvo/mulvo_adapter.h: the server's metrics reporting adapter over the metrics
// library (korrin/mulvo). The ToolBox always builds one and keeps it as Monitor; initMulvo applies
// the options and, when the adapter is on, starts the library towards the Flume agent. NewMetric
// then makes one record with the service's identity (endpoint, tags "svc", "port", "ds") plus the
// caller's tags and hands it to the library without waiting. With "able" off every call is a
// no-op success.
//
// Thread-safety: initMulvo runs once on the start task; afterwards the fields are only read and
// NewMetric may be called from any task. The adapter owns its library (its senders stop when the
// adapter goes).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "korrin/mulvo/mulvo.h"

namespace brask::server {

using mulvoLogInterface = korrin::mulvo::LogInterface;
using KV = korrin::mulvo::KV;

// The adapter's fields; each option sets exactly one.
struct MulvoAdapterFields {
  std::string metricType;   // counter type of every record; no option, always empty
  std::string endpoint;     // the record's endpoint (the service's own address)
  std::string serviceName;  // tag "svc"
  std::string port;         // tag "port", the listening port as decimal text
  std::string ds;           // tag "ds", the data source
  bool able = false;        // reporting on
  std::shared_ptr<mulvoLogInterface> logger;  // handed to the library; null: no library log
  bool mulvoDumpEnable = false;
  bool mulvoDeliverEnable = false;
  std::string mulvoHost;  // Flume agent host
  std::string mulvoPort;  // Flume agent port, decimal text
  int mulvoBackend = 0;   // sender tasks of the library
};
using MulvoAdapterOpt = std::function<void(MulvoAdapterFields&)>;

MulvoAdapterOpt WithMulvoAdapterMetricEndpoint(std::string endpoint);
MulvoAdapterOpt WithMulvoAdapterMetricServiceName(std::string serviceName);
MulvoAdapterOpt WithMulvoAdapterMetricPort(std::string port);
MulvoAdapterOpt WithMulvoAdapterDs(std::string ds);
MulvoAdapterOpt WithMulvoAdapterAble(bool able);
MulvoAdapterOpt WithMulvoAdapterLogger(std::shared_ptr<mulvoLogInterface> logger);
MulvoAdapterOpt WithMulvoAdapterMulvoDumpEnable(bool on);
MulvoAdapterOpt WithMulvoAdapterMulvoDeliverEnable(bool on);
MulvoAdapterOpt WithMulvoAdapterMulvoHost(std::string host);
MulvoAdapterOpt WithMulvoAdapterMulvoPort(std::string port);
MulvoAdapterOpt WithMulvoAdapterMulvoBackend(int backend);

class MulvoAdapter {
 public:
  // library_base: the library's settings apart from logger, dump and delivery switches (tests
  // shorten its timings); the defaults are the production ones.
  explicit MulvoAdapter(korrin::mulvo::Settings library_base = {});
  MulvoAdapter(const MulvoAdapter&) = delete;
  MulvoAdapter& operator=(const MulvoAdapter&) = delete;
  ~MulvoAdapter();

  // Applies the options in order; when able, starts the library and returns its result.
  base::Status initMulvo(const std::vector<MulvoAdapterOpt>& opts);

  // One record: metric name, value, the identity tags, then the caller's tags in order (a caller
  // tag "svc", "port" or "ds" replaces the identity tag). Returns the library's Flush result.
  base::Status NewMetric(const std::string& name, double value, const std::vector<KV>& tags = {});
  base::Status newMetricWithNamePort(const std::string& name, double value,
                                     const std::vector<KV>& tags);

  const MulvoAdapterFields& fields() const { return f_; }
  bool started() const { return lib_ != nullptr; }  // the library was started

 private:
  const korrin::mulvo::Settings library_base_;
  MulvoAdapterFields f_;                         // written by initMulvo only
  std::unique_ptr<korrin::mulvo::Library> lib_;  // made by the first enabled initMulvo
};

}  // namespace brask::server
