#pragma once
// The library's log as the rest of librulk calls it: the library instantiation of the template
// log (rulk/src/common), its level front-ends, trace scopes ("%s | enter." / "%s | leave." at
// TRC) and performance scopes ("%s %s %.03f msec." at PRF past the log's threshold). Every call
// does nothing until start_library_log (config.h) has created the log. Thread-safe.
#include "rulk/src/common/log_impl.h"

namespace halcor::rulk {

using LibraryLog = ::rulk::common::Rulk_Log;
using LoggerSettings = ::rulk::common::Log_Cfg_Rec;

// Creates the library's log once per process from settings: 0, or the system error number of
// the file's open. A later call returns 0 and keeps the first settings.
int StartLibraryLog(const LoggerSettings& settings);

}  // namespace halcor::rulk

// A line's arguments are evaluated only when its level is on.
#define RULK_LOG_AT(fn, level, ...)                           \
  do {                                                        \
    auto* rulk_log_ = ::halcor::rulk::LibraryLog::instance(); \
    if (::rulk::common::log_enabled(rulk_log_, level)) {      \
      ::rulk::common::fn(rulk_log_, __VA_ARGS__);             \
    }                                                         \
  } while (0)
#define RULK_CRT(...) RULK_LOG_AT(log_critical, ::rulk::common::LOG_CRT, __VA_ARGS__)
#define RULK_ERR(...) RULK_LOG_AT(log_error, ::rulk::common::LOG_ERR, __VA_ARGS__)
#define RULK_WAN(...) RULK_LOG_AT(log_warning, ::rulk::common::LOG_WAN, __VA_ARGS__)
#define RULK_INF(...) RULK_LOG_AT(log_info, ::rulk::common::LOG_INF, __VA_ARGS__)
#define RULK_DBG(...) RULK_LOG_AT(log_debug, ::rulk::common::LOG_DBG, __VA_ARGS__)
#define RULK_TRACE(name) \
  ::rulk::common::trace_scope<::halcor::rulk::LibraryLog> rulk_trace_scope_(name)
#define RULK_PERF(name)                                                    \
  ::rulk::common::perf_scope<::halcor::rulk::LibraryLog> rulk_perf_scope_( \
      name, "", ::rulk::common::LOG_PRF, 0)
