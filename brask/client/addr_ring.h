#pragma once
// Address rings of the framework client.
//
// AddrRing (a service's provider addresses, in ring order from the head): a new address goes
// right after the head, so a, b, c inserted one after the other read a, c, b from the head.
// NextInList(s) with s > 0 starts at the head moved on by a counter raised by every such read,
// and takes s addresses along the ring (repeating them when s exceeds the ring); s = 0 reads the
// whole ring once from the head. A ring never reads past its addresses.
// AddrSet (one service of a discovery) reads through a ring it owns or shares (SetList).
// The test-address table (the client setting "taddrs") is process-wide: ParseTestAddrs fills it,
// TestRing reads it.
//
// Thread-safety: everything may be used from any thread; each ring has its own read-write lock
// (reads shared, changes exclusive) and an atomic read counter. Nothing blocks beyond the locks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace brask::client {

class AddrRing {
 public:
  AddrRing() = default;
  AddrRing(const AddrRing&) = delete;
  AddrRing& operator=(const AddrRing&) = delete;

  void Insert(const std::string& addr);  // an address already present is left alone
  void Delete(const std::string& addr);  // an unknown address is ignored
  std::vector<std::string> NextInList(int64_t s);
  // The cursor moved one address on and that address; empty text for an empty ring.
  std::string Next();
  int64_t Len() const { return len_.load(); }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> ring_;  // guarded by mu_; ring order, ring_[0] is the head
  std::size_t cur_ = 0;            // guarded by mu_; index of the cursor
  std::atomic<uint64_t> ix_{0};    // rotating-read counter
  std::atomic<int64_t> len_{0};    // ring_.size()
};

// The address set of one service: a ring of its own, or one shared with the test table.
class AddrSet {
 public:
  AddrSet() : ring_(std::make_shared<AddrRing>()) {}
  void Insert(const std::string& addr) { ring()->Insert(addr); }
  void Delete(const std::string& addr) { ring()->Delete(addr); }
  void SetList(std::shared_ptr<AddrRing> ring);
  std::string Next() { return ring()->Next(); }
  // (the rotating choice of s addresses, the whole ring from its head)
  std::pair<std::vector<std::string>, std::vector<std::string>> NextInList(int64_t s);
  std::shared_ptr<AddrRing> ring() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<AddrRing> ring_;  // guarded by mu_; never null
};

// Parses a "taddrs" text ("svc@a;b;c,svc2@d") into the process-wide test table, replacing the
// ring of a service named again. "Invalid addr cfg" for a piece without "@" (an empty text
// included) or an empty address; the pieces before the failing one stay stored.
base::Status ParseTestAddrs(std::string_view text);
// The test ring of a service, or nullptr.
std::shared_ptr<AddrRing> TestRing(const std::string& service);

}  // namespace brask::client
