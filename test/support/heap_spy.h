// Records the malloc, realloc and free calls made by the code linked into a test program (the
// program links with --wrap for the three functions; calls from shared libraries are not seen)
// while a HeapSpy is alive, and can make allocations fail. One HeapSpy at a time; single thread.
#pragma once

#include <cstddef>
#include <vector>

namespace zarvo::testing {

struct HeapCall {
  enum Kind { kMalloc, kRealloc, kFree } kind;
  void* ptr;         // realloc and free: the block given; malloc: nullptr
  std::size_t size;  // malloc and realloc: the size asked for
  void* result;      // malloc and realloc: the block returned
};

class HeapSpy {
 public:
  HeapSpy();
  ~HeapSpy();
  HeapSpy(const HeapSpy&) = delete;
  HeapSpy& operator=(const HeapSpy&) = delete;

  // The calls recorded so far.
  std::vector<HeapCall> Calls() const;
  int Count(HeapCall::Kind kind) const;
  void Clear();
  // Allocations (malloc, realloc) fail, returning null, once this many more have succeeded.
  void FailAfter(int successes);
  // Allocations of at least this many bytes fail without reaching the heap (default 1 GiB).
  void FailFrom(std::size_t bytes);
};

}  // namespace zarvo::testing
