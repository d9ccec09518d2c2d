#pragma once
// brask/server/process.h: what the server does once per process, before any Run.
//
// EnsureProcessStarted() (idempotent; ParseCommandLine and BraskServer::Run call it, and a
// service may call it first thing in main) registers the server's flags, registers the
// registration adapter's closer "pelkin" at "__0", finds the host's own non-loopback IPv4
// address (none: the process ends with status 2) and starts the signal task.
//
// The signal task catches SIGTERM, SIGINT and SIGPIPE (the handler only writes the signal
// number into a pipe; the task does the work). SIGPIPE is ignored. SIGTERM and SIGINT run one
// shutdown sequence of Closers() once the server's start has completed; one that arrives
// during the start is remembered and the sequence runs as soon as the start completes
// (StartCompleted). Signals that arrive while a sequence runs are dropped.
//
// Thread-safety: all functions may be called from any task. The signal task lives to process
// end.
#include <chrono>
#include <string>

namespace brask::server {

void EnsureProcessStarted();

// The host's own non-loopback IPv4 address, found at process start.
const std::string& NetAddrNotLoopback();
// Process start instant (wall clock), and the instant serving began (0 until then).
std::chrono::system_clock::time_point ProcessStartTime();

// Called by Run: the start has completed and serving began; runs a remembered shutdown.
void StartCompleted();
// Called by Run when the start failed: later signals run the sequence at once.
void StartFailed();
// True once a SIGTERM or SIGINT was received (for tests and diagnostics).
bool ShutdownRequested();

}  // namespace brask::server
