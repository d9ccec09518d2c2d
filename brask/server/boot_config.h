#pragma once
// brask/server/boot_config.h: the boot configuration that a service hands to BraskServer::Run,
// and its completion from the command-line flags (bcCheck).
// Plain values; thread-safety as for any value. Nothing blocks.
#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"

namespace brask::utils {
class Configure;
}

namespace brask::server {

// The names of the service's configuration; an empty text means "not given".
struct CfgMeta {
  std::string CfgName;       // service configuration file; else flag "-c" (required)
  std::string CfgDefault;    // defaults text (TOML); else flag "-dc" (may stay empty)
  std::string Project;       // else flag "-p" (required)
  std::string Group;         // else flag "-g" (required)
  std::string Service;       // also the name of the service's own section; else "-s" (required)
  std::string Version;       // the service's version text; stays empty when not given
  std::string ApiVersion;    // registration version; "1.0.0" when empty
  std::string CompanionUrl;  // discovery companion address; else "-u" (required)
  std::string CachePath;     // discovery caches; "." when empty
  // Called when the configuration centre pushes a new file; may be empty.
  std::function<bool(brask::utils::Configure&)> CallBack;
};

struct BootConfig {
  int64_t CfgMode = -1;  // 0 native, 1 centre, 2 custom; -1 takes flag "-m"
  CfgMeta CfgData;
};

// The flag values bcCheck completes from (normally those of CommandLine()).
struct BootFlags {
  int64_t m = -1;
  std::string c, dc, p, g, s, u;
  static BootFlags FromCommandLine();
};

struct BcCheckResult {
  BootConfig bc;        // the completed copy
  base::Status err;     // stops the start, e.g. "can't find cfgmode in preset and command params"
  std::string warning;  // "" or "warning ->: the <name> use the command params instead of preset."
};

// Completes a copy of bc from the flags: a field given in bc always wins; only the last
// warning is kept.
BcCheckResult bcCheck(const BootConfig& bc, const BootFlags& flags);

}  // namespace brask::server
