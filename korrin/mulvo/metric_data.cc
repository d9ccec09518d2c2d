/*
 * Fills a metric record, turns it into one JSON line and derives the key that identifies it. Tag
 * values of mixed types become text when they are stored, so the later steps handle tags as
 * strings only. ToString and PK both write the tags through SortedTags. Step, value and timestamp
 * stay out of PK, so records that differ only there share a key.
 */
#include "korrin/mulvo/metric_data.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/json.h"
#include "korrin/mulvo/mulvo.h"

namespace korrin::mulvo {

namespace {

std::string Fixed(double v) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%f", v);
  if (n >= 0 && n < static_cast<int>(sizeof buf)) return std::string(buf, n);
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%f", v);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// The pointer form of any_cast yields null unless the stored type is exactly T, with no conversion
// and no throw. The bool branch has to stay ahead of the integral one: bool counts as integral,
// and true would become "1".
template <typename T>
bool TryText(const std::any& v, std::string* out) {
  if (const T* p = std::any_cast<T>(&v)) {
    if constexpr (std::is_same_v<T, bool>) {
      *out = *p ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      *out = Fixed(static_cast<double>(*p));
    } else if constexpr (std::is_integral_v<T>) {
      *out = std::to_string(*p);
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      // A null text is refused here, and no other T matches it, so AnyText ends in false and Tag
      // stores nothing.
      if (*p == nullptr) return false;
      *out = *p;
    } else {
      *out = std::string(*p);
    }
    return true;
  }
  return false;
}

// Stops at the first exact match and leaves *out untouched when there is none. long and long long
// are separate types even at equal width, so both are listed.
bool AnyText(const std::any& v, std::string* out) {
  return TryText<bool>(v, out) || TryText<signed char>(v, out) || TryText<unsigned char>(v, out) ||
         TryText<short>(v, out) || TryText<unsigned short>(v, out) || TryText<int>(v, out) ||
         TryText<unsigned int>(v, out) || TryText<long>(v, out) || TryText<unsigned long>(v, out) ||
         TryText<long long>(v, out) || TryText<unsigned long long>(v, out) ||
         TryText<float>(v, out) || TryText<double>(v, out) || TryText<std::string>(v, out) ||
         TryText<std::string_view>(v, out) || TryText<const char*>(v, out) ||
         TryText<char*>(v, out);
}

}  // namespace

MetricData& MetricData::WithStep(int64_t step) {
  step_ = step;
  return *this;
}

MetricData& MetricData::WithValue(double value) {
  value_ = value;
  return *this;
}

MetricData& MetricData::Tag(const KV& kv, LogInterface* log) {
  // Converted into a local first, so a refused value leaves an earlier one under the same key in
  // place.
  std::string text;
  if (!AnyText(kv.Value, &text)) {
    if (log) log->Debugf("unsupport type");
    return *this;
  }
  tagsMap_[kv.Key] = std::move(text);
  return *this;
}

MetricData& MetricData::TagDS(const std::string& ds) { return Tag(KV{"ds", ds}); }

std::string MetricData::ToString() const {
  // The texts are escaped (a tag such as "sid" comes from the client); ordinary ones are
  // unchanged.
  std::string out = "{\"endpoint\":";
  base::AppendJsonString(out, endpoint_, false);
  out += ", \"metric\":";
  base::AppendJsonString(out, metric_, false);
  out += ", \"timestamp\":" + std::to_string(timestamp_);
  out += ", \"value\":" + Fixed(value_);
  out += ", \"counterType\":";
  base::AppendJsonString(out, counterType_, false);
  out += ", \"step\":\"" + std::to_string(step_) + "\", \"tags\":";
  base::AppendJsonString(out, SortedTags(tagsMap_), false);
  out += "}";
  return out;
}

MetricData NewMetricWithNamePort(const std::string& metricType, const std::string& metricName,
                                 const std::string& endpoint, const std::string& serviceName,
                                 const std::string& port, const std::string& ds) {
  MetricData m;
  m.endpoint_ = endpoint;
  m.metric_ = metricName;
  m.counterType_ = metricType;
  // Integer division drops the milliseconds: 1999 ms gives 1.
  m.timestamp_ = CurrentTimeMillis() / 1000;
  m.tagsMap_ = {{"svc", serviceName}, {"port", port}, {"ds", ds}};
  return m;
}

int64_t CurrentTimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Md5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, and a leading zero is kept: byte 0x0f gives "0f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string SortedTags(const std::map<std::string, std::string>& tags) {
  std::string out;
  for (const auto& [k, v] : tags) {
    // After the first tag, out holds at least "=", so this puts a comma before each later tag even
    // when the first had an empty key and value.
    if (!out.empty()) out += ',';
    out += k + "=" + v;
  }
  return out;
}

std::string PK(const std::string& endpoint, const std::string& metric,
               const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return endpoint + "/" + metric;
  return endpoint + "/" + metric + "/" + SortedTags(tags);
}

}  // namespace korrin::mulvo
