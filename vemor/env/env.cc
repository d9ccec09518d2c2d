#include "vemor/env/env.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vemor::env {

int ParseNuma(const char* value) {
  if (value == nullptr || *value == '\0') return -1;
  const char* end = value + std::strlen(value);
  const char* p = value;
  if (*p == '+') ++p;  // a leading plus sign is part of a decimal number
  long long v = 0;
  auto [ptr, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || ptr != end) return 0;  // not a whole number: node 0
  if (v < 0) return -1;
  if (v > INT_MAX) return 0;  // out of range reads as not a number
  return static_cast<int>(v);
}

ProcessEnv ReadProcessEnv(const Getenv& getenv) {
  auto look = [&](const char* name) -> const char* {
    return getenv ? getenv(name) : std::getenv(name);
  };
  ProcessEnv pe;
  pe.numa = ParseNuma(look(kNumaVar));
  const char* ver = look(kWrapperVersionVar);
  if (ver != nullptr && *ver != '\0') pe.usr_version = ver;
  return pe;
}

}  // namespace vemor::env
