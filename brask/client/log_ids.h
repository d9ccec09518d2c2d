#pragma once
// The log ids of every call and every idle-cleaner round of the process's clients. One generator
// for the process, not one per client: clients may share one log file (a file that another logger
// of the process writes already is shared), and two counters would repeat ids in it.
// Thread-safety: the generator's counter is atomic; it is made on first use and never destroyed.
namespace brask::utils {
class LogSidGenerator;
}

namespace brask::client {

utils::LogSidGenerator& logSidGeneratorInst();

}  // namespace brask::client
