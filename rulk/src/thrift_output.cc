#include "rulk/src/thrift_output.h"

#include <thrift/Thrift.h>

#include <chrono>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/repeat_limit.h"
#include "rulk/src/log.h"

namespace halcor::rulk {
namespace {

using OutputFn = void (*)(const char*);

// TOutput holds the function as its only member and offers no getter: a standard-layout object
// shares its address with its first member, so the current function can be read there.
static_assert(std::is_standard_layout_v<apache::thrift::TOutput> &&
                  sizeof(apache::thrift::TOutput) == sizeof(OutputFn),
              "TOutput must hold exactly its output function");

OutputFn Current() { return *reinterpret_cast<OutputFn*>(&apache::thrift::GlobalOutput); }

std::mutex& RouteMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

void ThriftOutputLine(const char* message) {
  static auto* limit = new base::RepeatLimit(std::chrono::seconds(10));
  // Peer-made text (host names, errors) is cut before it is kept; lines of one kind share the
  // start of their text (the call and the peer).
  const std::string text = message != nullptr ? std::string(message).substr(0, 512) : "";
  const std::int64_t left =
      limit->Admit(std::string_view(text).substr(0, 96), std::chrono::steady_clock::now());
  if (left < 0) return;
  if (left > 0) {
    RULK_DBG("Thrift | %s (%lld more like it left out)", text.c_str(),
             static_cast<long long>(left));
  } else {
    RULK_DBG("Thrift | %s", text.c_str());
  }
}

bool RouteThriftOutput() {
  std::lock_guard lk(RouteMu());
  const OutputFn now = Current();
  if (now == &ThriftOutputLine) return true;
  if (now != &apache::thrift::TOutput::errorTimeWrapper) {
    RULK_INF("rulk_initialize | Thrift output routed by the host, left as it is.");
    return false;
  }
  apache::thrift::GlobalOutput.setOutputFunction(&ThriftOutputLine);
  return true;
}

bool ThriftOutputIsLibrarys() {
  std::lock_guard lk(RouteMu());
  return Current() == &ThriftOutputLine;
}

void UnrouteThriftOutput() {
  std::lock_guard lk(RouteMu());
  if (Current() == &ThriftOutputLine) {
    apache::thrift::GlobalOutput.setOutputFunction(&apache::thrift::TOutput::errorTimeWrapper);
  }
}

}  // namespace halcor::rulk
