#pragma once
// A consistent-hashing ring: every member is placed at 20 points (FNV-1a 64 of "<member>#<i>"),
// and a key (FNV-1a 64 of the key) maps to the member of the first point at or after it, so
// that every process maps a key alike and a key keeps its member while the membership does not
// change; adding a member moves only keys to it. Look-ups are logarithmic in the points.
// Thread-safety: all operations may run at once (a read-write lock); nothing else blocks.
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brask::client {

uint64_t Fnv1a64(std::string_view s);

class ConsistentRing {
 public:
  static constexpr int kReplicas = 20;

  void Add(const std::string& member);     // a present member is left alone
  void Remove(const std::string& member);  // an unknown member is ignored
  // The member the key maps to; none for an empty ring.
  std::optional<std::string> Get(std::string_view key) const;
  std::size_t Members() const;

 private:
  void Rebuild();  // with mu_ held for writing
  mutable std::shared_mutex mu_;
  std::set<std::string> members_;                          // guarded by mu_
  std::vector<std::pair<uint64_t, std::string>> points_;   // guarded by mu_; sorted
};

}  // namespace brask::client
