#pragma once
// Trace tags of a session's worker: what the engine is given and returns, personal resources,
// and the time spent decoding, resampling, writing, reading and executing. Each function adds
// tags to the session's span; a null span (tracing off) gets nothing.
//
// Thread-safety: the functions keep no state; they run on the task that owns the span. Nothing
// blocks beyond the span's own tag append.
#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "vemor/instance/act.h"
#include "vemor/instance/secrets.h"
#include "vemor/instance/service_inst.h"

namespace vemor::instance {

struct Resp;

using SteadyTime = std::chrono::steady_clock::time_point;

// The time text of tags and dumps: local date and time with up to nine fraction digits, zone
// offset and abbreviation, then " m=+<monotonic seconds with nine decimals>".
std::string TimeText();
// Whole milliseconds from `start` to now, rounded toward zero.
int64_t ElapsedMs(SteadyTime start);

// A short text of engine items for log entries: stream, type, status, frame, length and the
// (masked) description of each; the bytes themselves are left out.
std::string ItemsText(const std::vector<DataMeta>& items);
// Log texts of an engine handle, a list of resource ids and a parameter table.
std::string HdlText(const std::any& hdl);
std::string IdsText(const std::vector<int>& ids);
std::string MapText(const StrMap& m);

void spanWriteMeta(TraceSpan* span, const DataMeta& input);
void spanReadMeta(TraceSpan* span, const DataMeta& input);
// tm: the load's start, or null when the resource never reached the engine.
void spanResMeta(TraceSpan* span, const Resp& res, const SteadyTime* tm);
void spanDecodePerf(TraceSpan* span, SteadyTime tm);
void spanResamplePerf(TraceSpan* span, SteadyTime tm);
void spanWritePerf(TraceSpan* span, SteadyTime tm);
void spanReadPerf(TraceSpan* span, SteadyTime tm);
void spanExecPerf(TraceSpan* span, SteadyTime tm);
void spanDebugInfo(TraceSpan* span, const std::string& info);

}  // namespace vemor::instance
