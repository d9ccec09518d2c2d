/*
 * Writes a last message, flushes the C output streams and ends the process.
 */
#include "brask/server/std_lines.h"

#include <cstdio>
#include <cstdlib>

#include "brask/utils/std_logger.h"

namespace brask::server {

void FatalExit(const std::string& text) {
  brask::utils::loggerStd().Output_(text);
  // _Exit runs no exit handlers and need not flush stdio buffers.
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace brask::server
