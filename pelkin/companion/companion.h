#pragma once
// The four requests to the companion service and their answers. Every answer is a JSON object
// {"ret": code, "msg": text, "data": object}; keys are matched without regard to letter case,
// unknown keys are ignored, and a malformed answer is an error value (never an exception).
// Query values and form values are percent-encoded (spaces as "+"), keys in the fixed order.
// Stateless; thread-safe; each call blocks for at most its requests' bounds (GetStorageInfo:
// four requests and three 100 ms pauses).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pelkin/common/common.h"
#include "pelkin/log/log.h"
#include "pelkin/utils/httputil.h"

namespace pelkin::companion {

struct JSONResult {
  int64_t Ret = 0;
  std::string Msg;
  std::string Data;  // the "data" member as JSON text ("" when absent or null)
};
// A syntax error or a member of the wrong type: the decoder's error (code 0).
base::Result<JSONResult> DecodeJSONResult(const std::string& text);

// A value escaped as a URL query component ("a&b=c" -> "a%26b%3Dc", " " -> "+").
std::string QueryEscape(const std::string& value);
// key=value pairs in the order given, values escaped, joined by "&".
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& pairs);

// The URL of the storage-information request: base + "/pelkin/query_zk_info?project=…&group=…
// &service=…&version=…", an empty service or version sent as "def".
std::string StorageInfoURL(const std::string& base, const common::ServiceMeteData& m);

// Up to 4 GETs 100 ms apart on transport or read failures; then the answer's checks in order:
// "ret" not 0: 10200; "config_path" not a string: 10204; "service_path": 10205; "zk_node_path"
// (null too): 10207; no "zk_addr": 10206; a "zk_addr" array without strings: 10208.
base::Result<common::StorageInfo> GetStorageInfo(const utils::httputil::Client& client,
                                                 const std::string& url);

// Posts the feedback of a pushed configuration file; logs through log. Transport error: 10402;
// undecodable answer: 10700; "ret" not 0: 10400.
base::Status FeedbackForConfig(const utils::httputil::Client& client, const std::string& url,
                               const common::ConfigFeedback& f, log::Logger& log);
// Posts the feedback of a pushed service change; logs through log. Transport error: 10402;
// undecodable answer: 10700; "ret" not 0: 10401.
base::Status FeedbackForService(const utils::httputil::Client& client, const std::string& url,
                                const common::ServiceFeedback& f, log::Logger& log);
// Posts a registration notice. A transport or decoding error is returned as it is (the
// transport error also on the standard error log); "ret" not 0: a line on the standard error
// log and 10500.
base::Status RegisterService(const utils::httputil::Client& client, const std::string& url,
                             const std::string& project, const std::string& group,
                             const std::string& service, const std::string& api_version);

inline constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

}  // namespace pelkin::companion
