#pragma once
// The loggers of the process by the file they write: a component that would open a second
// writer on a file that a logger of the process already writes (two writers would rotate one file
// under each other) takes that logger instead. NewLocalLog records every logger it builds with a
// named file; an entry goes when its logger is destroyed.
// Thread-safe; nothing blocks beyond one lock.
#include <memory>
#include <string>

namespace brask::utils {

class Logger;

// The live logger writing `file_name` (compared as absolute, normalised paths), or nullptr.
std::shared_ptr<Logger> FindLocalLog(const std::string& file_name);

}  // namespace brask::utils
