#include "vemor/utils/req_tags.h"

namespace vemor::utils {
namespace {

std::string Joined(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ";";
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

void spanReqMeta(const TagFn& tag, const std::map<std::string, std::string>& proto,
                 const protocol::LoaderInput& input) {
  if (!tag) return;
  tag("serviceId", input.serviceId);
  tag("serviceName", input.serviceName);
  tag("sessState", std::to_string(static_cast<int>(input.state)));
  tag("protocol", Joined(proto));
  for (const auto& [k, v] : input.params) tag(k, v);
  tag("parameter", Joined(input.params));
  for (const auto& [k, v] : input.headers) tag(k, v);
  tag("header", Joined(input.headers));
  for (const auto& e : input.expect) {
    std::string v = "name=" + e.name + ";type=" + std::to_string(static_cast<int>(e.dataType));
    for (const auto& [k, a] : e.attribute) v += ";" + k + "=" + a;
    tag("expect", v);
  }
}

}  // namespace vemor::utils
