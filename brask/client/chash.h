#pragma once
// A consistent-hashing ring: every member is placed at 20 points ("<member>#<i>"), and a key is
// probed at kProbes positions; the probe nearest to the point at or after it names the key's
// member. Every process maps a key alike, a key keeps its member while the membership does not
// change, and adding a member moves only keys to it. Positions are FNV-1a 64 followed by the
// splitmix64 finaliser (RingHash), so that names that differ in one character (ports of one host)
// land far apart. For 2 to 8 members each gets within about 0.75 to 1.25 of its fair share (with
// one probe it was as uneven as 0.4 to 1.8). Nothing else in the system maps keys onto this ring.
// Look-ups are kProbes binary searches over the points.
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
// The splitmix64 finaliser: every input bit changes every output bit with probability 1/2.
uint64_t Mix64(uint64_t x);
// A text's position on the ring: Mix64(Fnv1a64(s)).
uint64_t RingHash(std::string_view s);

class ConsistentRing {
 public:
  static constexpr int kReplicas = 20;
  static constexpr uint64_t kProbes = 8;

  void Add(const std::string& member);     // a present member is left alone
  void Remove(const std::string& member);  // an unknown member is ignored
  // The member the key maps to; none for an empty ring.
  std::optional<std::string> Get(std::string_view key) const;
  // At most n distinct members: the key's own, then each time the member the key would map to
  // without the ones before it (the next members of the ring for this key). A key whose member
  // cannot be used goes to the second, and back to its own once it can.
  std::vector<std::string> GetN(std::string_view key, std::size_t n) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> members_;                         // guarded by mu_
  std::vector<std::pair<uint64_t, std::string>> points_;  // guarded by mu_; sorted
};

}  // namespace brask::client
