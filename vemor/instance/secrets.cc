/*
 * Replaces the values of credential keys in copies and leaves the caller's data as it was; the
 * overload for items masks each description through the one for maps.
 */
#include "vemor/instance/secrets.h"

#include <memory>

#include "vemor/frame/secrets.h"

namespace vemor::instance {

bool IsSecretKey(const std::string& key) { return frame::IsSecretKey(key); }

std::map<std::string, std::string> MaskSecrets(const std::map<std::string, std::string>& desc) {
  std::map<std::string, std::string> out = desc;
  for (auto& [k, v] : out) {
    if (IsSecretKey(k)) v = "******";
  }
  return out;
}

std::vector<eventStorage> MaskSecrets(const std::vector<eventStorage>& items) {
  std::vector<eventStorage> out = items;
  for (eventStorage& e : out) {
    if (!e.Desc) continue;
    bool secret = false;
    for (const auto& [k, v] : e.Desc->attribute) secret = secret || IsSecretKey(k);
    if (!secret) continue;
    // The copied item still shares its description with the original, so masking in place would
    // change the session's own data.
    auto d = std::make_shared<protocol::MetaDesc>(*e.Desc);
    d->attribute = MaskSecrets(d->attribute);
    e.Desc = std::move(d);
  }
  return out;
}

}  // namespace vemor::instance
