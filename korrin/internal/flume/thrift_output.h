#pragma once
// korrin/internal/flume/thrift_output.h: where Thrift's own diagnostics go.
//
// libthrift reports through one process-wide function (apache::thrift::GlobalOutput); it has a
// setter and no getter, so the last component to set it wins, and TSocket reports every failed
// open through it. In this tree it is set in one place only, here, to one dispatcher: each line
// passes a repeat limit (the first line of a kind, then at most one per 10 s, the next one
// carrying the count of those left out; the kind is the line without its address and numbers)
// and goes to the sink.
//
// The rule between a host program and the libraries it loads:
//   - The program that routes Thrift's output (vemor) calls RouteThriftOutput at the start of
//     main, before it loads or starts anything that uses Thrift.
//   - Code of this tree never calls setOutputFunction itself; a library that uses Thrift calls
//     RouteThriftOutput too (the first call sets the dispatcher, later ones change nothing) and
//     may offer its logger with OfferThriftSink.
//   - A shared library that other hosts load too (librulk, which holds its own hidden copy of
//     this dispatcher) calls RouteThriftOutputIfDefault at its initialise call (never at load
//     time): the dispatcher becomes Thrift's output only while that is still Thrift's default,
//     and UnrouteThriftOutput gives the default back only when the output is still this copy's
//     dispatcher. A host's choice (its own function, or the host's copy of the dispatcher) is
//     never taken over.
//
// Sink: the one given to SetThriftSink; otherwise the first one offered by a library (its
// logger); otherwise lines are dropped (their failures reach the callers as errors anyway).
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korrin::flume {

using ThriftSink = std::function<void(std::string_view line)>;

// Makes the dispatcher Thrift's output; only the first call in the process sets it.
void RouteThriftOutput();
// Makes the dispatcher Thrift's output when that is still Thrift's default; true when the
// dispatcher is Thrift's output now (set now or earlier).
bool RouteThriftOutputIfDefault();
// Thrift's default again when the dispatcher is its output.
void UnrouteThriftOutput();

// The host's sink; replaces any earlier one (null: back to the offered one).
void SetThriftSink(ThriftSink sink);
// A library's sink; kept only when none has been offered before.
void OfferThriftSink(ThriftSink sink);

// The kind of a line for the repeat limit: the text before its first '<' (TSocket puts the
// address there) without digits, at most 96 bytes.
std::string ThriftLineKind(std::string_view line);

}  // namespace korrin::flume
