#pragma once
// The two process settings that the program reads from the environment before anything else:
// the NUMA node to bind to and the engine version text. The rest of the environment is read
// with the program's settings.
//
// Plain functions over an injectable look-up; thread-safe as the look-up is. Nothing blocks.
#include <functional>
#include <string>

namespace vemor::env {

inline constexpr char kNumaVar[] = "VEMOR_ENV_NUMA";
inline constexpr char kWrapperVersionVar[] = "VEMOR_WRAPPER_VERSION";

struct ProcessEnv {
  int numa = -1;            // node to bind to; below 0: no binding
  std::string usr_version;  // engine version text; empty when unset
};

// Environment look-up: nullptr when the variable is unset.
using Getenv = std::function<const char*(const char*)>;

// VEMOR_ENV_NUMA, when set and not empty, is read as a decimal whole number; a text that is
// not one reads as 0 (so it binds to node 0). Negative values leave the process unbound.
int ParseNuma(const char* value);

// Reads both settings; `getenv` defaults to the process environment.
ProcessEnv ReadProcessEnv(const Getenv& getenv = {});

}  // namespace vemor::env
