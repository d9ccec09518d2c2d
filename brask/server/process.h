#pragma once
// brask/server/process.h: what the server does once per process, before any Run.
//
// EnsureProcessStarted() (idempotent; ParseCommandLine and BraskServer::Run call it, and a
// service may call it first thing in main) registers the server's flags, finds the host's own
// non-loopback IPv4 address (none: the process ends with status 2) and starts the signal task.
//
// The signal task catches SIGTERM, SIGINT and SIGPIPE (the handler only writes the signal
// number into a pipe; the task does the work). SIGPIPE is ignored. SIGTERM and SIGINT run one
// shutdown sequence of every attached closer registry once the server's start has completed; one
// that arrives during the start is remembered and the sequence runs as soon as the start completes
// (StartCompleted). Signals that arrive while a sequence runs are not lost: they are seen at once
// (StopSignalDuringSequence) (the drain ends its wait on it) and, however many came, give one
// more sequence once the running one ends.
//
// The list of attached registries is process-wide state on purpose: the signal handler's task
// must find the servers to shut down, and a signal names no server.
//
// Thread-safety: all functions may be called from any task. The signal task lives to process
// end.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace brask::server {

class CloserRegistry;

void EnsureProcessStarted();

// The host's own non-loopback IPv4 address, found at process start.
const std::string& NetAddrNotLoopback();
// Called by Run: the start has completed and serving began; runs a remembered shutdown.
void StartCompleted();
// Called by Run when the start failed: later signals run the sequence at once.
void StartFailed();
// Raised by the signal task at the first SIGTERM or SIGINT: waits of the start (a load-reporting
// log-in waiting for ZooKeeper) give up on it, so that a stop during the start is not held up.
std::stop_token StopToken();
// True when a SIGTERM or SIGINT came after the one that started the running sequence (counted
// in the signal handler itself, so also while the signal task is busy with that sequence).
bool StopSignalDuringSequence();

// SIGTERM and SIGINT run the sequences of the attached registries, in the order attached. The
// signal task keeps each registry alive while it runs its sequence.
// DetachShutdown waits for a sequence that is running; no closer of the registry runs after it.
void AttachShutdown(std::shared_ptr<CloserRegistry> closers);
void DetachShutdown(const CloserRegistry* closers);

}  // namespace brask::server
