/*
 * Turns what the worker did with the engine into text, either as tags on a trace span or as
 * strings for log entries. The tag functions return without effect on a null span, so callers need
 * no check of their own. Durations are measured from a start time the caller took earlier, and
 * time texts share one monotonic origin that is fixed at first use. Item texts give the length of
 * the data instead of its bytes.
 */
#include "vemor/instance/worker_span.h"

#include <any>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "vemor/instance/resource.h"

namespace vemor::instance {

namespace {

// The process's monotonic reading is taken relative to the first use, as a monotonic clock
// reading without a fixed origin would mean nothing to a reader.
SteadyTime ProcessStart() {
  // A function-local static is initialised once, even when several threads arrive together, so all
  // time texts count from the same origin.
  static const SteadyTime start = std::chrono::steady_clock::now();
  return start;
}

// For stream "audio" with 640 bytes, frame 3 and status 1 this gives
// "dataId:audio;frame:3;len:640;status1"; the tests compare that exact text.
std::string ItemValue(const DataMeta& d) {
  return "dataId:" + d.DataId + ";frame:" + std::to_string(d.DataFrame) +
         ";len:" + std::to_string(d.Data.size()) + ";status" + std::to_string(d.DataStatus);
}

void Tag(TraceSpan* span, const char* key, const std::string& value) {
  if (span != nullptr) span->WithTag(key, value);
}

}  // namespace

// The origin is fixed before the clock is read. Otherwise the first call could read the clock
// first and the origin after it, giving a negative offset.
std::string TimeText() {
  (void)ProcessStart();
  return base::WallMonoText(std::chrono::system_clock::now(),
                            std::chrono::steady_clock::now() - ProcessStart());
}

// duration_cast truncates, so 1900 microseconds count as 1 ms.
int64_t ElapsedMs(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// One item "src" of four bytes gives "[{src type:0 status:1 frame:2 len:4 desc:map[bucket:b]}]";
// an empty list gives "[]".
std::string ItemsText(const std::vector<DataMeta>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const DataMeta& d = items[i];
    if (i) out += " ";
    out += "{" + d.DataId + " type:" + std::to_string(d.DataType) +
           " status:" + std::to_string(d.DataStatus) + " frame:" + std::to_string(d.DataFrame) +
           " len:" + std::to_string(d.Data.size()) + " desc:map[";
    bool first = true;
    // The masked table is printed instead of d.DataDesc, which would put "access" and "secret"
    // values into the text.
    for (const auto& [k, v] : MaskSecrets(d.DataDesc)) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + v;
    }
    out += "]}";
  }
  return out + "]";
}

// The pointer form of any_cast yields null on a type mismatch instead of throwing. Types must
// match exactly: a stored void* is not a const void* and falls through to "<handle>", while an
// empty handle gives an empty text.
std::string HdlText(const std::any& hdl) {
  if (const auto* p = std::any_cast<const void*>(&hdl)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", *p);
    return buf;
  }
  if (const auto* s = std::any_cast<std::string>(&hdl)) return *s;
  return hdl.has_value() ? "<handle>" : "";
}

std::string IdsText(const std::vector<int>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
  return out + "]";
}

// Values are written as they stand, without the masking that ItemsText applies.
std::string MapText(const StrMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

// Status 0 marks the first item and 2 the last; other values, such as 3 for a one-shot input, add
// no time tag.
void spanWriteMeta(TraceSpan* span, const DataMeta& input) {
  if (span == nullptr) return;
  span->WithTag("wrapperWrite", ItemValue(input));
  if (input.DataStatus == 0) span->WithTag("firstInputTime", TimeText());
  if (input.DataStatus == 2) span->WithTag("lastInputTime", TimeText());
}

void spanReadMeta(TraceSpan* span, const DataMeta& input) {
  if (span == nullptr) return;
  span->WithTag("wrapperRead", ItemValue(input));
  if (input.DataStatus == 0) span->WithTag("firstOutputTime", TimeText());
  if (input.DataStatus == 2) span->WithTag("lastOutputTime", TimeText());
}

// An error appears twice, at the end of the summary and as a tag of its own. The load time is left
// out when tm is null.
void spanResMeta(TraceSpan* span, const Resp& res, const SteadyTime* tm) {
  if (span == nullptr) return;
  std::string v = "key:" + res.Key + ";id:" + std::to_string(res.Id) +
                  ";len:" + std::to_string(res.Data.size());
  if (res.Err) v += ";error:" + std::string(res.Err.text());
  span->WithTag("wrapperResLoad", v);
  if (tm != nullptr) span->WithTag("wrapperLoadTime", std::to_string(ElapsedMs(*tm)));
  if (res.Err) span->WithTag("wrapperLoadErr", std::string(res.Err.text()));
}

void spanDecodePerf(TraceSpan* span, SteadyTime tm) {
  if (span == nullptr) return;
  span->WithTag("wrapperDecodeTime",
                "timestamp:" + TimeText() + ";cost(ms)" + std::to_string(ElapsedMs(tm)));
}

void spanResamplePerf(TraceSpan* span, SteadyTime tm) {
  if (span == nullptr) return;
  span->WithTag("wrapperResampleTime",
                "timestamp:" + TimeText() + ";cost(ms)" + std::to_string(ElapsedMs(tm)));
}

void spanWritePerf(TraceSpan* span, SteadyTime tm) {
  if (span == nullptr) return;
  span->WithTag("wrapperWriteTime",
                "timestamp:" + TimeText() + ";cost(ms):" + std::to_string(ElapsedMs(tm)));
}

// Tag does the null check here, so the text is built even when there is no span.
void spanReadPerf(TraceSpan* span, SteadyTime tm) {
  Tag(span, "wrapperReadTime", "cost(ms):" + std::to_string(ElapsedMs(tm)));
}

void spanExecPerf(TraceSpan* span, SteadyTime tm) {
  Tag(span, "wrapperExecTime", "cost(ms):" + std::to_string(ElapsedMs(tm)));
}

void spanDebugInfo(TraceSpan* span, const std::string& info) { Tag(span, "wrapperDebug", info); }

}  // namespace vemor::instance
