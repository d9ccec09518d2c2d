/*
 * Copies service records, splits a node value into push id and payload, and converts a Service to
 * and from its JSON cache form. EncodeService and DecodeService mirror each other: keys, nesting
 * and the use of null must change in both together, or cached files no longer read back. Decoding
 * gives up at the first bad part, so a caller gets a complete record or an error, not a
 * half-filled one.
 */
#include "pelkin/common/common.h"

#include "base/compact_json.h"
#include "pelkin/common/json_util.h"
#include "pelkin/errors/errors.h"

namespace pelkin::common {

std::shared_ptr<ServiceInstance> ServiceInstance::Dumplication() const {
  auto copy = std::make_shared<ServiceInstance>();
  copy->Addr = Addr;
  // Copies the object, not the pointer, so a later change to one instance's configuration does not
  // reach the other.
  if (Config) copy->Config = std::make_shared<ServiceInstanceConfig>(*Config);
  return copy;
}

Service Service::Dumplication() const {
  Service copy;
  copy.ServiceName = ServiceName;
  copy.ApiVersion = ApiVersion;
  // The copy's list is present even when the source has none, so it encodes as [] where the source
  // gives null.
  copy.ProviderList.emplace();
  if (ProviderList) {
    copy.ProviderList->reserve(ProviderList->size());
    for (const auto& p : *ProviderList)
      copy.ProviderList->push_back(p ? p->Dumplication() : nullptr);
  }
  if (Config) copy.Config = std::make_shared<ServiceConfig>(*Config);
  return copy;
}

base::Result<DecodedValue> DecodeValue(const std::string& value) {
  if (value.empty()) return errors::NewPelkinError(errors::ZkGetNilData).ToStatus();
  if (value.size() <= 4) return errors::NewPelkinError(errors::InvalidParam).ToStatus();
  // Reading through unsigned char keeps bytes of 128 and above from turning negative and spoiling
  // the length.
  const auto* b = reinterpret_cast<const unsigned char*>(value.data());
  const uint64_t n = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  // The size is at least 5 here, so the subtraction cannot wrap. With the bytes 0 0 0 2 i d x, n
  // is 2 and 3 bytes follow, which gives push id "id" and payload "x". An n equal to the bytes
  // left is accepted and gives an empty payload.
  if (n > value.size() - 4) return errors::NewPelkinError(errors::InvalidParam).ToStatus();
  DecodedValue out;
  out.push_id = value.substr(4, n);
  out.payload = value.substr(4 + n);
  return out;
}

base::Result<std::string> EncodeService(const Service& s) {
  base::CompactJson w;
  w.BeginObject();
  w.Key("ServiceName").String(s.ServiceName);
  w.Key("ApiVersion").String(s.ApiVersion);
  w.Key("ProviderList");
  // null and [] are kept apart so that DecodeService can restore an absent list as absent.
  if (!s.ProviderList) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : *s.ProviderList) {
      // A null entry is written, not skipped, so positions survive the round trip.
      if (!p) {
        w.Null();
        continue;
      }
      w.BeginObject().Key("Addr").String(p->Addr).Key("Config");
      if (p->Config) {
        w.BeginObject()
            .Key("is_valid")
            .Bool(p->Config->IsValid)
            .Key("UserConfig")
            .String(p->Config->UserConfig)
            .EndObject();
      } else {
        w.Null();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("Config");
  if (s.Config) {
    w.BeginObject().Key("JsonConfig").String(s.Config->JsonConfig).EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  // The writer is asked once, after the last call; an error discards the whole text.
  if (!w.ok()) return errors::NewPelkinError(errors::JsonMarshalErr).ToStatus();
  return w.str();
}

namespace {

// Reads one entry of the provider list. Null is valid and gives a null instance; on an error out
// is left alone.
base::Status ReadInstance(const json::Ordered& v, std::shared_ptr<ServiceInstance>& out) {
  if (v.is_null()) {
    out = nullptr;
    return base::OkStatus();
  }
  if (!v.is_object()) return json::TypeError(v, "ProviderList", "ServiceInstance");
  auto inst = std::make_shared<ServiceInstance>();
  if (auto st = json::ReadString(json::Member(v, "Addr"), "Addr", inst->Addr); !st.ok()) return st;
  // A missing key and an explicit null both leave Config absent.
  if (const json::Ordered* c = json::Member(v, "Config"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return json::TypeError(*c, "Config", "ServiceInstanceConfig");
    auto cfg = std::make_shared<ServiceInstanceConfig>();
    if (auto st = json::ReadBool(json::Member(*c, "is_valid"), "is_valid", cfg->IsValid); !st.ok())
      return st;
    if (auto st = json::ReadString(json::Member(*c, "UserConfig"), "UserConfig", cfg->UserConfig);
        !st.ok())
      return st;
    inst->Config = std::move(cfg);
  }
  out = std::move(inst);
  return base::OkStatus();
}

}  // namespace

base::Result<Service> DecodeService(const std::string& text) {
  auto doc = json::ParseOrdered(text);
  if (!doc.ok()) return doc.status();
  const json::Ordered& v = *doc;
  Service s;
  // A document that is just null gives an empty Service, not an error.
  if (v.is_null()) return s;
  if (!v.is_object()) return json::TypeError(v, "", "Service");
  if (auto st = json::ReadString(json::Member(v, "ServiceName"), "ServiceName", s.ServiceName);
      !st.ok())
    return st;
  if (auto st = json::ReadString(json::Member(v, "ApiVersion"), "ApiVersion", s.ApiVersion);
      !st.ok())
    return st;
  if (const json::Ordered* list = json::Member(v, "ProviderList");
      list != nullptr && !list->is_null()) {
    if (!list->is_array()) return json::TypeError(*list, "ProviderList", "[]ServiceInstance");
    InstanceList providers;
    for (const auto& e : *list) {
      std::shared_ptr<ServiceInstance> inst;
      // One bad entry fails the whole service; it is not skipped.
      if (auto st = ReadInstance(e, inst); !st.ok()) return st;
      providers.push_back(std::move(inst));
    }
    // Assigned only for a real array, so [] ends up present and empty, while null or a missing key
    // leaves the list absent.
    s.ProviderList = std::move(providers);
  }
  if (const json::Ordered* c = json::Member(v, "Config"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return json::TypeError(*c, "Config", "ServiceConfig");
    auto cfg = std::make_shared<ServiceConfig>();
    if (auto st = json::ReadString(json::Member(*c, "JsonConfig"), "JsonConfig", cfg->JsonConfig);
        !st.ok())
      return st;
    s.Config = std::move(cfg);
  }
  return s;
}

}  // namespace pelkin::common
