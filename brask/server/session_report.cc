/*
 * Builds the identity's JSON with its own string escaper and holds the extra report pairs for the
 * whole process. BcJson walks a sorted key table and passes each text through the escaper; the
 * pairs live apart, in a lazily created map that is reached under its lock.
 */
#include "brask/server/session_report.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace brask::server {
namespace {

// A JSON string literal with the escapes a browser-safe encoder uses.
void AppendJsonString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and pass the
    // control-character test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[8];
    switch (c) {
      // Each continue moves the for loop to the next byte, past the checks after the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&':
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
        continue;
      default: break;
    }
    if (c < 0x20) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older JavaScript
      // treats as line ends inside string literals.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two trailing bytes; the loop's own step passes the first.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

struct LbReportExt {
  std::mutex mu;
  std::map<std::string, std::string> m;  // guarded by mu
};

LbReportExt& Ext() {
  // Never deleted, so calls made during static destruction still find a live map and mutex.
  static LbReportExt* ext = new LbReportExt;  // lives to process end
  return *ext;
}

}  // namespace

std::string ReportIdentity::BcJson() const {
  // Keys in sorted order.
  const std::vector<std::pair<const char*, const std::string*>> texts = {
      {"CfgDefault", &cfg_default}, {"CfgMode", nullptr},   {"CfgName", &cfg_name},
      {"CompanionUrl", &companion_url}, {"Group", &group}, {"Project", &project},
      {"Service", &service},       {"Version", &version}};
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : texts) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += key;
    out += "\":";
    if (value == nullptr) {
      out += std::to_string(cfg_mode);
    } else {
      AppendJsonString(out, *value);
    }
  }
  out.push_back('}');
  return out;
}

void SetLbType(const std::string& val) {
  auto& ext = Ext();
  std::lock_guard lk(ext.mu);
  ext.m["type"] = val;
}

std::map<std::string, std::string> LbReportExtPairs() {
  auto& ext = Ext();
  std::lock_guard lk(ext.mu);
  // The copy is made before the lock is released.
  return ext.m;
}

}  // namespace brask::server
