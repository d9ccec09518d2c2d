#pragma once
// The worker's settings taken from the program settings and the session time-out. Header only
// (no link to the settings library); call on the start task after the settings are built.
#include <chrono>

#include "vemor/conf/conf.h"
#include "vemor/instance/worker.h"

namespace vemor::instance {

// ttl: the session manager's session time-out, the bound on one asynchronous result wait.
// plugin_async_path: the engine plug-in has the asynchronous result path; without it the
// asynchronous mode of the settings stays off.
inline WorkerSettings WorkerSettingsFrom(const conf::Settings& s, std::chrono::milliseconds ttl,
                                         bool plugin_async_path) {
  WorkerSettings w;
  w.async_mode = s.WrapperAsync && plugin_async_path;
  w.real_time_read = s.RealTimeRead;
  w.resample_able = s.ReSampleAble;
  w.gray = s.GrayLabel;
  if (ttl > std::chrono::milliseconds::zero()) w.async_wait = ttl;
  return w;
}

}  // namespace vemor::instance
