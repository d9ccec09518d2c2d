#pragma once
// base/map_find.h: a look-up by a text key in a map of texts, without making a key string.
//
// The maps of a request (headers, parameters, attributes) hold a handful of entries; comparing
// the key with each one costs less than making a std::string of the key for the map's own
// look-up. Larger maps use that look-up.
#include <map>
#include <string>
#include <string_view>

namespace base {

// The value stored under `key`, or nullptr.
inline const std::string* FindText(const std::map<std::string, std::string>& m,
                                   std::string_view key) {
  if (m.size() <= 8) {
    for (const auto& [k, v] : m) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace base
