#pragma once
// brask/server/metrics/profile.h: heap and CPU profiles for the admin commands, in the pprof
// profile format (a gzip-compressed profile.proto message).
//
// The process profiler is gperftools: its CPU profiler writes its own binary format and
// tcmalloc's heap sampler its own text format; both are converted here. Nothing is written to
// disk: the CPU profiler writes into an in-memory file.
//   RawCpu      records a CPU profile for `duration`; "" at once when a CPU profile is
//               already being recorded or the profiler cannot start
//   RawHeap     the heap profile; "" when no heap profile can be taken: a build without
//               tcmalloc (the sanitizer build), or heap sampling off (the process must start
//               with TCMALLOC_SAMPLE_PARAMETER set, e.g. 524288)
//   HeapProfileText  the same heap profile in tcmalloc's text form, or ""
//   RawTrace    execution traces are not available: always ""
//
// Thread-safety: every function may be called from many tasks at once; CPU profiles are
// process-wide, so only one RawCpu records at a time. RawCpu blocks for `duration`.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brask::server {

std::string RawCpu(std::chrono::nanoseconds duration = std::chrono::seconds(30));
std::string RawHeap();
std::string HeapProfileText();
std::string RawTrace();

// Converters (exposed for tests). Each returns the serialised profile, not compressed.
// heap_text: tcmalloc's heap sample text ("heap profile: ... @ heap_v2/<rate>" lines, then
// "MAPPED_LIBRARIES:" and the maps text).
base::Result<std::string> HeapTextToProfile(std::string_view heap_text, int64_t time_nanos);
// cpu_data: the CPU profiler's binary output (64-bit words: header, records, trailer, maps).
base::Result<std::string> CpuDataToProfile(std::string_view cpu_data, int64_t time_nanos,
                                           int64_t duration_nanos);
// gzip-compressed bytes (RFC 1952).
base::Result<std::string> Gzip(std::string_view data);

}  // namespace brask::server
