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

#define RULK_CRT(...) ::rulk::common::log_critical(::halcor::rulk::LibraryLog::instance(), __VA_ARGS__)
#define RULK_ERR(...) ::rulk::common::log_error(::halcor::rulk::LibraryLog::instance(), __VA_ARGS__)
#define RULK_WAN(...) ::rulk::common::log_warning(::halcor::rulk::LibraryLog::instance(), __VA_ARGS__)
#define RULK_INF(...) ::rulk::common::log_info(::halcor::rulk::LibraryLog::instance(), __VA_ARGS__)
#define RULK_DBG(...) ::rulk::common::log_debug(::halcor::rulk::LibraryLog::instance(), __VA_ARGS__)
#define RULK_TRACE(name) \
  ::rulk::common::trace_scope<::halcor::rulk::LibraryLog> rulk_trace_scope_(name)
#define RULK_PERF(name)                                                        \
  ::rulk::common::perf_scope<::halcor::rulk::LibraryLog> rulk_perf_scope_(name, "", \
                                                                          ::rulk::common::LOG_PRF, 0)
