#pragma once
// Masking of storage credentials in input descriptions, for everything that shows them outside
// the engine: log entries, trace tags and the crash catcher's view of busy sessions.
//
// Thread-safety: plain functions over their arguments.
#include <map>
#include <string>
#include <vector>

#include "vemor/instance/service_inst.h"

namespace vemor::instance {

// Description keys whose values are secret (the settings' secret list, vemor/frame/secrets.h);
// never shown in logs or tags.
bool IsSecretKey(const std::string& key);
// The table with the values of credential keys replaced by "******".
std::map<std::string, std::string> MaskSecrets(const std::map<std::string, std::string>& desc);
// Recorded items whose descriptions carry credentials get copies of them with masked values.
std::vector<eventStorage> MaskSecrets(const std::vector<eventStorage>& items);

}  // namespace vemor::instance
