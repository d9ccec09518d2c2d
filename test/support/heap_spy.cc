/*
 * Intercepts heap calls through linker wrappers, which consult one global state that HeapSpy
 * switches on and off. While it is active, an allocation first passes the failure plan, then goes
 * to the real heap or yields null, and is logged either way. While it is inactive, calls go
 * straight through.
 */
#include "test/support/heap_spy.h"

#include <cstdlib>

extern "C" {
// With --wrap, the linker binds these names to the original functions and sends calls of malloc to
// __wrap_malloc.
void* __real_malloc(std::size_t size);
void* __real_realloc(void* ptr, std::size_t size);
void __real_free(void* ptr);
}

namespace zarvo::testing {
namespace {

// Fixed storage: the wrappers must not allocate.
constexpr int kMaxCalls = 1024;
struct State {
  bool active = false;
  HeapCall calls[kMaxCalls];
  int count = 0;
  int successes_left = -1;  // -1: no failure planned
  std::size_t fail_from = std::size_t{1} << 30;
};
State g_state;

void Record(const HeapCall& call) {
  // Calls beyond the 1024th are still carried out but not logged, so Calls and Count stop growing
  // there.
  if (g_state.count < kMaxCalls) g_state.calls[g_state.count++] = call;
}

// True when this allocation is to fail.
bool ShouldFail(std::size_t size) {
  // The size limit comes first, so a refusal here does not use up the planned successes.
  if (size >= g_state.fail_from) return true;
  if (g_state.successes_left == 0) return true;
  // FailAfter(2) counts 2, 1, 0 over two successes; the third and later allocations fail until the
  // plan changes.
  if (g_state.successes_left > 0) --g_state.successes_left;
  return false;
}

}  // namespace

HeapSpy::HeapSpy() {
  // Drops the log and failure plans of an earlier spy before recording starts.
  g_state = State{};
  g_state.active = true;
}
HeapSpy::~HeapSpy() { g_state.active = false; }

std::vector<HeapCall> HeapSpy::Calls() const {
  return std::vector<HeapCall>(g_state.calls, g_state.calls + g_state.count);
}

int HeapSpy::Count(HeapCall::Kind kind) const {
  int n = 0;
  for (int i = 0; i < g_state.count; ++i) n += g_state.calls[i].kind == kind;
  return n;
}

// Failure plans stay in force.
void HeapSpy::Clear() { g_state.count = 0; }
void HeapSpy::FailAfter(int successes) { g_state.successes_left = successes; }
void HeapSpy::FailFrom(std::size_t bytes) { g_state.fail_from = bytes; }

}  // namespace zarvo::testing

using zarvo::testing::g_state;
using zarvo::testing::HeapCall;

extern "C" void* __wrap_malloc(std::size_t size) {
  if (!g_state.active) return __real_malloc(size);
  void* result = zarvo::testing::ShouldFail(size) ? nullptr : __real_malloc(size);
  zarvo::testing::Record({HeapCall::kMalloc, nullptr, size, result});
  return result;
}

extern "C" void* __wrap_realloc(void* ptr, std::size_t size) {
  if (!g_state.active) return __real_realloc(ptr, size);
  // A refused realloc leaves ptr untouched, so the caller still owns the old block, as with a real
  // failure.
  void* result = zarvo::testing::ShouldFail(size) ? nullptr : __real_realloc(ptr, size);
  zarvo::testing::Record({HeapCall::kRealloc, ptr, size, result});
  return result;
}

extern "C" void __wrap_free(void* ptr) {
  // Freeing a null pointer is logged too.
  if (g_state.active) zarvo::testing::Record({HeapCall::kFree, ptr, 0, nullptr});
  __real_free(ptr);
}
