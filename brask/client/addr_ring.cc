/*
 * Keeps each service's addresses in a lock-guarded ring, with a cursor for single steps and a
 * separate atomic counter for rotating reads. A set forwards its calls to whichever ring it
 * currently holds, so sets given the same ring see each other's changes. Test rings are parsed
 * from text into one process-wide table and handed out by shared pointer.
 */
#include "brask/client/addr_ring.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "brask/client/errors.h"

namespace brask::client {

void AddrRing::Insert(const std::string& addr) {
  std::unique_lock lk(mu_);
  if (std::find(ring_.begin(), ring_.end(), addr) != ring_.end()) return;
  if (ring_.empty()) {
    ring_.push_back(addr);
    cur_ = 0;
  } else {
    ring_.insert(ring_.begin() + 1, addr);
    // With the cursor on the head (0) nothing shifts, so the new address is what Next returns
    // next.
    if (cur_ >= 1) ++cur_;  // the cursor stays on its address
  }
  len_.store(static_cast<int64_t>(ring_.size()));
}

void AddrRing::Delete(const std::string& addr) {
  std::unique_lock lk(mu_);
  auto it = std::find(ring_.begin(), ring_.end(), addr);
  if (it == ring_.end()) return;
  const std::size_t at = static_cast<std::size_t>(it - ring_.begin());
  ring_.erase(it);
  if (ring_.empty()) {
    cur_ = 0;
  } else if (at == 0) {
    cur_ = 0;  // the head's successor is the new head and the cursor
  } else if (cur_ > at) {
    --cur_;
  } else if (cur_ == at) {
    // The successor has slid into index at; the modulo matters only for the tail: deleting index 2
    // of three gives 2 % 2 = 0, the head.
    cur_ = at % ring_.size();  // a removed cursor moves on to its successor
  }
  len_.store(static_cast<int64_t>(ring_.size()));
}

std::vector<std::string> AddrRing::NextInList(int64_t s) {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  if (ring_.empty() || s < 0) return out;
  const std::size_t n = ring_.size();
  if (s == 0) return ring_;
  // The counter is atomic because readers hold only the shared lock.
  const std::size_t start = static_cast<std::size_t>((ix_.fetch_add(1) + 1) % n);
  out.reserve(static_cast<std::size_t>(s));
  for (int64_t i = 0; i < s; ++i) out.push_back(ring_[(start + static_cast<std::size_t>(i)) % n]);
  return out;
}

std::string AddrRing::Next() {
  std::unique_lock lk(mu_);
  if (ring_.empty()) return "";
  cur_ = (cur_ + 1) % ring_.size();
  return ring_[cur_];
}

void AddrSet::SetList(std::shared_ptr<AddrRing> ring) {
  // Ignoring null keeps ring_ non-null, which the forwarding methods rely on when they dereference
  // it unchecked.
  if (!ring) return;
  std::unique_lock lk(mu_);
  ring_ = std::move(ring);
}

std::shared_ptr<AddrRing> AddrSet::ring() const {
  std::shared_lock lk(mu_);
  return ring_;
}

std::pair<std::vector<std::string>, std::vector<std::string>> AddrSet::NextInList(int64_t s) {
  // One snapshot serves both reads, so a concurrent SetList cannot mix two rings.
  auto r = ring();
  auto pick = r->NextInList(s);
  return {std::move(pick), r->NextInList(0)};
}

namespace {

struct TestTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<AddrRing>> rings;  // guarded by mu
};

TestTable& Table() {
  static TestTable* t = new TestTable;  // process-wide, shared by every client
  return *t;
}

// Empty pieces are kept, so "a;" yields "a" and "", which lets ParseTestAddrs reject it. The views
// point into the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

}  // namespace

base::Status ParseTestAddrs(std::string_view text) {
  for (std::string_view piece : Split(text, ',')) {
    std::size_t at = piece.find('@');
    if (at == std::string_view::npos) return EBADADDRCFG();
    auto ring = std::make_shared<AddrRing>();
    for (std::string_view addr : Split(piece.substr(at + 1), ';')) {
      if (addr.empty()) return EBADADDRCFG();
      ring->Insert(std::string(addr));
    }
    // Stored only once every address parsed, so a bad piece leaves that service's earlier ring in
    // place.
    TestTable& t = Table();
    std::lock_guard lk(t.mu);
    t.rings[std::string(piece.substr(0, at))] = std::move(ring);
  }
  return base::Status();
}

std::shared_ptr<AddrRing> TestRing(const std::string& service) {
  TestTable& t = Table();
  std::lock_guard lk(t.mu);
  auto it = t.rings.find(service);
  return it == t.rings.end() ? nullptr : it->second;
}

}  // namespace brask::client
