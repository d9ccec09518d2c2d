#pragma once
// brask/server/std_lines.h: the server's start-up and shutdown lines on standard error
// (through the standard-error logger of brask/utils: date and time, then the text) and the
// abnormal end of the process. Thread-safe; a line is written whole.
#include <string>

#include "brask/utils/std_logger.h"

namespace brask::server {

// One line; a trailing "\n" of the text does not add an empty line.
using brask::utils::StdLine;
// Writes the message (date and time first) and ends the process at once with status 2,
// without running the shutdown closers.
[[noreturn]] void FatalExit(const std::string& text);

}  // namespace brask::server
