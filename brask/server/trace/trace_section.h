#pragma once
// brask/server/trace/trace_section.h: section trace of the service configuration.
//
// SetUpTracing reads every key of the section, then by "able": -1 nothing at all (the process's
// tracing switch keeps its value); otherwise the switch becomes (able == 1) and
// "fn:AbleTrace,able:<switch>" is written on the standard-error logger; able 1 starts the tracing
// library through InitTracer with the seventeen options.
// Runs once on the start task.
#include <memory>
#include <string>

#include "base/status.h"
#include "brask/utils/config.h"
#include "korrin/vrindle/vrindle.h"

namespace brask::utils {
class Logger;
}

namespace brask::server {

struct TraceSetup {
  std::string service;                      // boot configuration's service name
  std::string ip;                           // own address
  int port = 0;                             // listening port
  std::shared_ptr<utils::Logger> log;       // framework logger the library logs through
  korrin::vrindle::Library* lib = nullptr;  // nullptr: the process's tracing library
};

base::Status SetUpTracing(const utils::Configure& cfg, const TraceSetup& setup);

}  // namespace brask::server
