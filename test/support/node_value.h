#pragma once
// For tests: a node value as the configuration centre writes it (a 4-byte big-endian length of
// the push id, the push id, then the payload).
#include <cstdint>
#include <string>

namespace pelkin::testing {

inline std::string NodeValue(const std::string& push_id, const std::string& payload) {
  const auto n = static_cast<uint32_t>(push_id.size());
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + push_id + payload;
}

}  // namespace pelkin::testing
