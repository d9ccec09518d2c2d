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

void ConsistentRing::Add(const std::string& member) {
  std::unique_lock lk(mu_);
  if (!members_.insert(member).second) return;
  for (int i = 0; i < kReplicas; ++i)
    points_.emplace_back(Fnv1a64(member + "#" + std::to_string(i)), member);
  std::sort(points_.begin(), points_.end());
}

void ConsistentRing::Remove(const std::string& member) {
  std::unique_lock lk(mu_);
  if (members_.erase(member) == 0) return;
  std::erase_if(points_, [&](const auto& p) { return p.second == member; });
}

std::optional<std::string> ConsistentRing::Get(std::string_view key) const {
  std::shared_lock lk(mu_);
  if (points_.empty()) return std::nullopt;
  const uint64_t h = Fnv1a64(key);
  auto it = std::lower_bound(points_.begin(), points_.end(), h,
                             [](const auto& p, uint64_t v) { return p.first < v; });
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

std::size_t ConsistentRing::Members() const {
  std::shared_lock lk(mu_);
  return members_.size();
}

}  // namespace brask::client
