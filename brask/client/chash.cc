#include "brask/client/chash.h"

#include <algorithm>
#include <mutex>

namespace brask::client {

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

uint64_t Mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t RingHash(std::string_view s) { return Mix64(Fnv1a64(s)); }

void ConsistentRing::Add(const std::string& member) {
  std::unique_lock lk(mu_);
  if (!members_.insert(member).second) return;
  for (int i = 0; i < kReplicas; ++i)
    points_.emplace_back(RingHash(member + "#" + std::to_string(i)), member);
  std::sort(points_.begin(), points_.end());
}

void ConsistentRing::Remove(const std::string& member) {
  std::unique_lock lk(mu_);
  if (members_.erase(member) == 0) return;
  std::erase_if(points_, [&](const auto& p) { return p.second == member; });
}

std::optional<std::string> ConsistentRing::Get(std::string_view key) const {
  auto v = GetN(key, 1);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

std::vector<std::string> ConsistentRing::GetN(std::string_view key, std::size_t n) const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  if (points_.empty() || n == 0) return out;
  // The key is probed at kProbes positions; the probe nearest to the point at or after it names
  // the point. Each member's share of the keys is then about as even as with kProbes times the
  // points, and it still changes only with the points themselves. Every further candidate is the
  // member the key would map to without the ones before it.
  const uint64_t base = Fnv1a64(key);
  uint64_t probes[kProbes];
  std::size_t starts[kProbes];
  for (uint64_t j = 0; j < kProbes; ++j) {
    probes[j] = Mix64(base + j * 0x9e3779b97f4a7c15ull);
    auto it = std::lower_bound(points_.begin(), points_.end(), probes[j],
                               [](const auto& p, uint64_t v) { return p.first < v; });
    starts[j] = static_cast<std::size_t>(it - points_.begin()) % points_.size();
  }
  auto taken = [&](const std::string& m) {
    return std::find(out.begin(), out.end(), m) != out.end();
  };
  const std::size_t want = std::min(n, members_.size());
  while (out.size() < want) {
    const std::string* best = nullptr;
    uint64_t best_d = UINT64_MAX;
    for (uint64_t j = 0; j < kProbes; ++j) {
      std::size_t i = starts[j];
      for (std::size_t step = 0; step < points_.size() && taken(points_[i].second); ++step)
        i = (i + 1) % points_.size();
      const uint64_t d = points_[i].first - probes[j];  // wraps round the ring
      if (!best || d < best_d) {
        best_d = d;
        best = &points_[i].second;
      }
    }
    out.push_back(*best);
  }
  return out;
}

}  // namespace brask::client
