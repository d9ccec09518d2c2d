#include "pelkin/utils/serviceutil.h"

#include <map>
#include <unordered_map>

#include "base/compact_json.h"
#include "pelkin/common/json_util.h"
#include "pelkin/log/log.h"

namespace pelkin::utils::serviceutil {
namespace {

common::ServiceInstanceConfig DefaultConfig() { return common::ServiceInstanceConfig{true, ""}; }

// Numbers a double cannot hold are an error of the reader, not infinities.
bool AllFinite(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!AllFinite(e)) return false;
    }
  }
  return true;
}

}  // namespace

common::ServiceInstanceConfig ParseServiceConfigData(const std::string& payload) {
  auto doc = common::json::ParseSorted(payload);
  base::Status err = doc.status();
  if (err.ok() && !(doc->is_object() || doc->is_null()))
    err = base::Status(std::string("json: cannot unmarshal ") + doc->type_name() +
                       " into map[string]interface {}");
  if (err.ok() && !AllFinite(*doc)) err = base::Status("json: number out of range");
  if (!err.ok()) {
    (void)log::StdLog().Println({"【ParseServiceConfigData】出错 ", err.text(), "   ", payload});
    return DefaultConfig();
  }
  nlohmann::json& m = *doc;
  (void)log::StdLog().Println({"[ ParseServiceConfigData ] configJson: ",
                               m.is_null() ? std::string("map[]") : common::json::V(m),
                               "  data: ", payload});
  common::ServiceInstanceConfig cfg;
  cfg.IsValid = false;
  if (m.is_null()) {
    cfg.UserConfig = "null";
    return cfg;
  }
  auto sdk = m.find("sdk");
  if (sdk != m.end() && sdk->is_object()) {
    auto v = sdk->find("is_valid");
    cfg.IsValid = (v != sdk->end() && v->is_boolean()) ? v->get<bool>() : true;
  }
  m.erase("sdk");
  base::CompactJson w;
  common::json::Write(w, m);
  cfg.UserConfig = w.str();
  return cfg;
}

std::vector<common::ServiceInstanceChangedEvent> CompareServiceInstanceList(
    const common::InstanceList& previous, const common::InstanceList& current) {
  std::unordered_map<std::string, std::shared_ptr<common::ServiceInstance>> by_addr;
  std::map<std::string, int> count;  // sorted for the log line
  std::vector<std::string> order;    // previous addresses, first occurrence order
  for (const auto& p : previous) {
    if (!p) continue;
    if (count[p->Addr]++ == 0) order.push_back(p->Addr);
    by_addr[p->Addr] = p;
  }
  common::ServiceInstanceChangedEvent added{common::INSTANCEADDED, {}};
  for (const auto& c : current) {
    if (!c) continue;
    auto it = count.find(c->Addr);
    if (it != count.end()) {
      ++it->second;
    } else {
      added.ServerList.push_back(c->Dumplication());
    }
  }
  (void)log::StdLog().Println({" countMap:", count});
  common::ServiceInstanceChangedEvent removed{common::INSTANCEREMOVE, {}};
  for (const auto& addr : order) {
    if (count[addr] == 1) removed.ServerList.push_back(by_addr[addr]->Dumplication());
  }
  std::vector<common::ServiceInstanceChangedEvent> events;
  if (!added.ServerList.empty()) events.push_back(std::move(added));
  if (!removed.ServerList.empty()) events.push_back(std::move(removed));
  return events;
}

}  // namespace pelkin::utils::serviceutil
