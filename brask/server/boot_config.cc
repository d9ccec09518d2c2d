/*
 * Fills the gaps of a boot configuration from the command-line flags. FromCommandLine copies the
 * flags into plain values, and bcCheck works on a copy of its input. Required fields are handled
 * in a fixed order, and the first one found in neither place ends the check, leaving later fields
 * as given.
 */
#include "brask/server/boot_config.h"

#include "brask/server/flags.h"

namespace brask::server {

BootFlags BootFlags::FromCommandLine() {
  const ServerFlags& f = GetServerFlags();
  BootFlags b;
  b.m = *f.cfg_mode;
  b.c = *f.cfg_name;
  b.dc = *f.cfg_default;
  b.p = *f.project;
  b.g = *f.group;
  b.s = *f.service;
  b.u = *f.companion_url;
  return b;
}

BcCheckResult bcCheck(const BootConfig& in, const BootFlags& flags) {
  BcCheckResult r;
  r.bc = in;
  CfgMeta& d = r.bc.CfgData;
  auto warn = [&](const char* name) {
    r.warning =
        std::string("warning ->: the ") + name + " use the command params instead of preset.";
  };
  auto missing = [&](const char* name) {
    r.err = base::Status(std::string("can't find ") + name + " in preset and command params");
  };
  if (d.ApiVersion.empty()) d.ApiVersion = "1.0.0";
  if (r.bc.CfgMode == -1) {
    // The comma expression records the error first and then returns r.
    if (flags.m == -1) return missing("cfgmode"), r;
    r.bc.CfgMode = flags.m;
    warn("cfgmode");
  }
  struct Field {
    std::string* value;
    const std::string* flag;
    const char* name;
  };
  if (d.CfgName.empty()) {
    if (flags.c.empty()) return missing("cfgname"), r;
    d.CfgName = flags.c;
    warn("cfgname");
  }
  // Optional, so taking the flag gives no warning, and an empty flag is no error.
  if (d.CfgDefault.empty()) d.CfgDefault = flags.dc;
  const Field rest[] = {{&d.Service, &flags.s, "service"},
                        {&d.Project, &flags.p, "project"},
                        {&d.Group, &flags.g, "group"},
                        {&d.CompanionUrl, &flags.u, "companionurl"}};
  for (const Field& f : rest) {
    // A preset value skips both the flag and the warning.
    if (!f.value->empty()) continue;
    if (f.flag->empty()) return missing(f.name), r;
    *f.value = *f.flag;
    warn(f.name);
  }
  if (d.CachePath.empty()) d.CachePath = ".";
  return r;
}

}  // namespace brask::server
