/*
 * Turns a service identity into compact JSON text and keeps one process-wide string map. The two
 * parts share no data: the JSON is built from the object's own fields, while the setter and the
 * copying getter meet in a single map under its mutex.
 */
#include "brask/server/session/session_report.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"

namespace brask::server {
namespace {

struct LbReportExt {
  std::mutex mu;
  std::map<std::string, std::string> m;  // guarded by mu
};

LbReportExt& Ext() {
  static LbReportExt* ext = new LbReportExt;  // lives to process end
  return *ext;
}

}  // namespace

std::string ReportIdentity::BcJson() const {
  // Keys in sorted order.
  const std::vector<std::pair<const char*, const std::string*>> texts = {
      {"CfgDefault", &cfg_default},
      {"CfgMode", nullptr},
      {"CfgName", &cfg_name},
      {"CompanionUrl", &companion_url},
      {"Group", &group},
      {"Project", &project},
      {"Service", &service},
      {"Version", &version}};
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : texts) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += key;
    out += "\":";
    // The null pointer marks the one integer entry, which is written without quotes, so mode 2
    // gives "CfgMode":2.
    if (value == nullptr) {
      out += std::to_string(cfg_mode);
    } else {
      base::AppendJsonString(out, *value, /*html_safe=*/true);
    }
  }
  out.push_back('}');
  return out;
}

void SetLbType(const std::string& val) {
  auto& ext = Ext();
  std::lock_guard lk(ext.mu);
  // A later call replaces the earlier value.
  ext.m["type"] = val;
}

std::map<std::string, std::string> LbReportExtPairs() {
  auto& ext = Ext();
  std::lock_guard lk(ext.mu);
  return ext.m;
}

}  // namespace brask::server
