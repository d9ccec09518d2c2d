#pragma once
// korrin/mulvo/metric_data.h: one metric record and the helpers around it.
//
// A record belongs to its caller until it is handed to Library::Flush. Plain value: not
// thread-safe, copy freely. The free functions are pure and thread-safe.
#include <any>
#include <cstdint>
#include <map>
#include <string>

namespace korrin::mulvo {

class LogInterface;

// One tag of a record: a key and a value of any type (see MetricData::Tag for those stored).
struct KV {
  std::string Key;
  std::any Value;
};

class MetricData {
 public:
  MetricData() = default;

  MetricData& WithStep(int64_t step);
  MetricData& WithValue(double value);
  // Stores the value as text under kv.Key, replacing an earlier value: bool as "true"/"false",
  // integers of any width in decimal, float and double as "%f" (1.5 gives "1.500000"), texts
  // (std::string, std::string_view, const char*) as they are. Any other type stores nothing and
  // logs "unsupport type" at debug through log (when given).
  MetricData& Tag(const KV& kv, LogInterface* log = nullptr);
  MetricData& TagDS(const std::string& ds);

  // {"endpoint":"E", "metric":"M", "timestamp":T, "value":V, "counterType":"C", "step":"S",
  // "tags":"k=v,..."} with V as "%f", tags in key order; the texts are escaped as JSON strings
  // (quote, backslash, control characters) so that the line stays one JSON object.
  std::string ToString() const;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& metric() const { return metric_; }
  int64_t timestamp() const { return timestamp_; }
  double value() const { return value_; }
  const std::string& counterType() const { return counterType_; }
  int64_t step() const { return step_; }
  const std::map<std::string, std::string>& tagsMap() const { return tagsMap_; }

 private:
  friend MetricData NewMetricWithNamePort(const std::string&, const std::string&,
                                          const std::string&, const std::string&,
                                          const std::string&, const std::string&);
  std::string endpoint_;
  std::string metric_;
  int64_t timestamp_ = 0;  // seconds since the Unix epoch at creation
  double value_ = 0;
  std::string counterType_;
  int64_t step_ = 10;
  std::map<std::string, std::string> tagsMap_;
};

// A record stamped now (whole seconds), step 10, value 0, tags "svc", "port" and "ds".
MetricData NewMetricWithNamePort(const std::string& metricType, const std::string& metricName,
                                 const std::string& endpoint, const std::string& serviceName,
                                 const std::string& port, const std::string& ds);

int64_t CurrentTimeMillis();
std::string Md5(const std::string& text);  // 32 lowercase hexadecimal digits
// Keys in byte order as "k=v" joined by ","; empty without tags.
std::string SortedTags(const std::map<std::string, std::string>& tags);
// endpoint "/" metric "/" SortedTags(tags); endpoint "/" metric without tags.
std::string PK(const std::string& endpoint, const std::string& metric,
               const std::map<std::string, std::string>& tags);

}  // namespace korrin::mulvo
