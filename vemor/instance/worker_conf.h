#pragma once
// The worker's settings taken from the program settings and the session time-out. Header only
// (no link to the settings library); call on the start task after the settings are built.
#include <chrono>

#include "vemor/conf/conf.h"
#include "vemor/instance/worker.h"

namespace vemor::instance {

// ttl: the session manager's session time-out, the bound on one asynchronous result wait.
inline WorkerSettings WorkerSettingsFrom(const conf::Settings& s, std::chrono::milliseconds ttl) {
  WorkerSettings w;
  w.async_mode = s.WrapperAsync;
  w.real_time_read = s.RealTimeRead;
  w.resample_able = s.ReSampleAble;
  w.gray = s.GrayLabel;
  if (ttl > std::chrono::milliseconds::zero()) w.async_wait = ttl;
  return w;
}

}  // namespace vemor::instance
