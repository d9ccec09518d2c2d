#include "korrin/internal/flume/thrift_output.h"
#include "korrin/internal/flume/thrift_output_testing.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <thrift/TOutput.h>

#include <type_traits>

#include "base/format.h"
#include "base/repeat_limit.h"

namespace korrin::flume {
namespace {

constexpr std::size_t kMaxKind = 96;
constexpr std::size_t kMaxLine = 512;  // peer-made text (hosts, errors) is cut past this

using OutputFn = void (*)(const char*);

// TOutput holds the function as its only member and offers no getter: a standard-layout object
// shares its address with its first member, so the current function can be read there.
static_assert(std::is_standard_layout_v<apache::thrift::TOutput> &&
                  sizeof(apache::thrift::TOutput) == sizeof(OutputFn),
              "TOutput must hold exactly its output function");

OutputFn Current() { return *reinterpret_cast<OutputFn*>(&apache::thrift::GlobalOutput); }

struct Output {
  std::mutex mu;
  ThriftSink host;     // guarded by mu
  ThriftSink offered;  // guarded by mu
  std::atomic<base::Clock*> clock{&base::Clock::Real()};
  std::unique_ptr<base::RepeatLimit> repeats = std::make_unique<base::RepeatLimit>();  // by mu
  std::mutex route_mu;  // serialises the changes of Thrift's output made here
};

Output& Out() {
  static Output* o = new Output();  // lives to process end: Thrift may report from any thread
  return *o;
}

ThriftSink CurrentSink() {
  std::lock_guard lk(Out().mu);
  return Out().host ? Out().host : Out().offered;
}

void Dispatch(const char* message) {
  const std::string_view line = std::string_view(message ? message : "").substr(0, kMaxLine);
  const std::string kind = ThriftLineKind(line);
  std::int64_t left;
  {
    std::lock_guard lk(Out().mu);
    left = Out().repeats->Admit(kind, Out().clock.load()->Now());
  }
  if (left < 0) return;
  const ThriftSink sink = CurrentSink();
  if (!sink) return;
  if (left > 0) sink(base::Sprintf("%d more lines like \"%s\" left out", left, kind));
  sink(line);
}

}  // namespace

void RouteThriftOutput() {
  std::lock_guard lk(Out().route_mu);
  if (Current() != &Dispatch) apache::thrift::GlobalOutput.setOutputFunction(&Dispatch);
}

bool RouteThriftOutputIfDefault() {
  std::lock_guard lk(Out().route_mu);
  const OutputFn now = Current();
  if (now == &Dispatch) return true;
  if (now != &apache::thrift::TOutput::errorTimeWrapper) return false;
  apache::thrift::GlobalOutput.setOutputFunction(&Dispatch);
  return true;
}

void UnrouteThriftOutput() {
  std::lock_guard lk(Out().route_mu);
  if (Current() == &Dispatch) {
    apache::thrift::GlobalOutput.setOutputFunction(&apache::thrift::TOutput::errorTimeWrapper);
  }
}

bool TEST_ThriftOutputIsDispatcher() {
  std::lock_guard lk(Out().route_mu);
  return Current() == &Dispatch;
}

void SetThriftSink(ThriftSink sink) {
  std::lock_guard lk(Out().mu);
  Out().host = std::move(sink);
}

void OfferThriftSink(ThriftSink sink) {
  std::lock_guard lk(Out().mu);
  if (!Out().offered) Out().offered = std::move(sink);
}

std::string ThriftLineKind(std::string_view line) {
  line = line.substr(0, line.find('<'));
  std::string kind;
  for (char c : line) {
    if (c >= '0' && c <= '9') continue;
    if (kind.size() >= kMaxKind) break;
    kind += c;
  }
  while (!kind.empty() && kind.back() == ' ') kind.pop_back();
  return kind;
}

void TEST_SetThriftOutputClock(base::Clock& clock) { Out().clock.store(&clock); }

void TEST_ResetThriftOutput() {
  std::lock_guard lk(Out().mu);
  Out().offered = nullptr;
  Out().host = nullptr;
  Out().repeats = std::make_unique<base::RepeatLimit>();
}

}  // namespace korrin::flume
