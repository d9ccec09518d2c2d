/*
 * Passes the start of the library's log on to the template log's singleton.
 */
#include "rulk/src/log.h"

namespace halcor::rulk {

int StartLibraryLog(const LoggerSettings& settings) {
  return LibraryLog::create_log_singleton(settings);
}

}  // namespace halcor::rulk
