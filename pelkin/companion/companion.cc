/*
 * Builds the requests to the companion service, sends them through httputil and turns the answers
 * into values or error codes. The three POST calls share one path: EncodeForm, DoPost,
 * DecodeJSONResult, then a test of Ret, where 0 means success. GetStorageInfo differs in that it
 * repeats failed GETs and then checks the members of "data" one by one. No state is kept between
 * calls; the client, and for the feedback calls the logger, come from the caller.
 */
#include "pelkin/companion/companion.h"

#include "base/format.h"

#include <chrono>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "pelkin/errors/errors.h"

namespace pelkin::companion {
namespace {

using nlohmann::json;
using utils::httputil::Client;

// Counts all requests, including the first, so at most three pauses of kPause fall between them.
constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kPause{100};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

base::Status TypeError(const std::string& key, const json& v) {
  return base::Status(std::string("json: cannot unmarshal ") + v.type_name() +
                      " into the answer member \"" + key + "\"");
}

// Matches the key exactly, unlike the outer answer keys, which are lowered first: "Config_Path"
// inside "data" is not found. The pointer refers into obj, so obj must outlive it.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

base::Result<JSONResult> DecodeJSONResult(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return base::Status(std::string("json: ") + e.what());
  }
  JSONResult r;
  // A bare null gives the default result. Its Ret is 0, which the callers read as success, and an
  // empty object ends the same way.
  if (doc.is_null()) return r;
  if (!doc.is_object()) return TypeError("", doc);
  // Members are visited in byte order of their keys, not in the order of the text. If both "RET"
  // and "ret" are present, "ret" is visited later and its value stays.
  for (const auto& [key, v] : doc.items()) {
    const std::string k = Lower(key);
    // Null is skipped before the kind checks, so a null member keeps its default instead of being
    // a type error.
    if (v.is_null()) continue;
    if (k == "ret") {
      // Accepts only integers that fit int64_t. 1.5 is a float and "0" a string, so both fail;
      // 9223372036854775808 is parsed as unsigned and is rejected because the conversion would
      // make it negative.
      if (v.is_number_integer() &&
          !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
        r.Ret = v.get<int64_t>();
      } else {
        return TypeError(key, v);
      }
    } else if (k == "msg") {
      if (!v.is_string()) return TypeError(key, v);
      r.Msg = v.get<std::string>();
    } else if (k == "data") {
      if (!v.is_object()) return TypeError(key, v);
      // The object is kept as text, so JSONResult has no JSON library type in it; GetStorageInfo
      // parses it again.
      r.Data = v.dump();
    }
  }
  return r;
}

std::string QueryEscape(const std::string& value) { return base::QueryEscape(value); }

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Testing out for emptiness is enough to find the first pair, because each pair adds at least
    // "=". Keys are written unescaped and so must not contain reserved characters.
    if (!out.empty()) out += '&';
    out += k + "=" + QueryEscape(v);
  }
  return out;
}

std::string StorageInfoURL(const std::string& base, const common::ServiceMeteData& m) {
  // The defaults are put in before escaping. Project and group have no default and are sent empty
  // when empty.
  const std::string service = m.Service.empty() ? "def" : m.Service;
  const std::string version = m.Version.empty() ? "def" : m.Version;
  return base + "/pelkin/query_zk_info?project=" + QueryEscape(m.Project) +
         "&group=" + QueryEscape(m.Group) + "&service=" + QueryEscape(service) +
         "&version=" + QueryEscape(version);
}

base::Result<common::StorageInfo> GetStorageInfo(const Client& client, const std::string& url) {
  // Only a starting value, replaced by the first pass of the loop.
  base::Result<std::string> body = base::Status("no attempt");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    body = utils::httputil::DoGet(client, url);
    // Only a failed DoGet is repeated. Once a body has arrived the loop ends, and a body that
    // cannot be decoded or has a non-zero "ret" is reported after that single request.
    if (body.ok()) break;
    if (attempt < kAttempts) std::this_thread::sleep_for(kPause);
  }
  if (!body.ok()) return body.status();
  auto res = DecodeJSONResult(*body);
  if (!res.ok()) return res.status();
  if (res->Ret != 0) return errors::NewPelkinError(errors::ZkGetInfoError).ToStatus();
  // Parsing needs no try block, as Data is either empty or was produced by dump. Missing data
  // becomes an empty object, so it is reported as a missing config path.
  json data = res->Data.empty() ? json::object() : json::parse(res->Data);
  const json* config_path = Member(data, "config_path");
  // The checks run in a fixed order and stop at the first failure, so an answer lacking several
  // members gives the code of the earliest one. A null value fails is_string just as a missing
  // member does.
  if (!config_path || !config_path->is_string())
    return errors::NewPelkinError(errors::ZkInfoMissConfigRootPath).ToStatus();
  const json* service_path = Member(data, "service_path");
  if (!service_path || !service_path->is_string())
    return errors::NewPelkinError(errors::ZkInfoMissServiceRootPath).ToStatus();
  const json* node_path = Member(data, "zk_node_path");
  if (!node_path || !node_path->is_string())
    return errors::NewPelkinError(errors::ZkInfoMissZkNodePath).ToStatus();
  const json* addr = Member(data, "zk_addr");
  if (!addr) return errors::NewPelkinError(errors::ZkInfoMissAddr).ToStatus();
  common::StorageInfo info;
  info.ConfigRootPath = config_path->get<std::string>();
  info.ServiceRootPath = service_path->get<std::string>();
  info.ZkNodePath = node_path->get<std::string>();
  // Non-string entries are dropped: [1,"h:1",null] gives only "h:1". An array that leaves nothing,
  // such as [1,2] or [], is an error, but a value that is not an array succeeds with an empty
  // Addr, so callers must be ready for an empty list.
  if (addr->is_array()) {
    for (const auto& a : *addr)
      if (a.is_string()) info.Addr.push_back(a.get<std::string>());
    if (info.Addr.empty()) return errors::NewPelkinError(errors::ZkInfoAddrConvertError).ToStatus();
  }
  return info;
}

base::Status FeedbackForConfig(const Client& client, const std::string& url,
                               const common::ConfigFeedback& f, log::Logger& log) {
  log.Infof("call FeedbackForConfig");
  // A null ServiceMete is replaced by a default value, so the identity fields are still sent, in
  // their usual places.
  const common::ServiceMeteData m = f.ServiceMete ? *f.ServiceMete : common::ServiceMeteData();
  const std::string form = EncodeForm({{"push_id", f.PushID},
                                       {"project", m.Project},
                                       {"group", m.Group},
                                       {"service", m.Service},
                                       {"version", m.Version},
                                       {"addr", m.Address},
                                       {"config", f.Config},
                                       {"update_time", std::to_string(f.UpdateTime)},
                                       {"update_status", std::to_string(f.UpdateStatus)},
                                       {"load_time", std::to_string(f.LoadTime)},
                                       {"load_status", std::to_string(f.LoadStatus)},
                                       {"gray_group_id", f.GrayGroupId}});
  auto answer = utils::httputil::DoPost(client, kFormContentType, url, form);
  if (!answer.ok()) {
    log.Errorf("FeedbackForConfig err: %s", answer.status());
    // The caller gets only the code; the underlying transport error is found in the log line
    // above.
    return errors::NewPelkinError(errors::FeedbackPostErr);
  }
  log.Infof("FeedbackForConfig result: %s", *answer);
  auto res = DecodeJSONResult(*answer);
  if (!res.ok()) {
    log.Errorf("FeedbackForConfig err: %s", res.status());
    return errors::NewPelkinError(errors::JsonUnmarshalErr);
  }
  if (res->Ret == 0) return base::OkStatus();
  log.Errorf("FeedbackForConfig err: %s", res->Msg);
  return errors::NewPelkinError(errors::FeedbackConfigErr);
}

base::Status FeedbackForService(const Client& client, const std::string& url,
                                const common::ServiceFeedback& f, log::Logger& log) {
  const common::ServiceMeteData m = f.ServiceMete ? *f.ServiceMete : common::ServiceMeteData();
  // The consumer's address is sent twice, as "consumer" and "addr", and the provider's version
  // twice, as "provider_version" and "api_version". The service name in m is not part of this
  // form.
  const std::string form = EncodeForm({{"push_id", f.PushID},
                                       {"project", m.Project},
                                       {"group", m.Group},
                                       {"consumer", m.Address},
                                       {"consumer_version", m.Version},
                                       {"addr", m.Address},
                                       {"provider", f.Provider},
                                       {"provider_version", f.ProviderVersion},
                                       {"update_time", std::to_string(f.UpdateTime)},
                                       {"update_status", std::to_string(f.UpdateStatus)},
                                       {"load_time", std::to_string(f.LoadTime)},
                                       {"load_status", std::to_string(f.LoadStatus)},
                                       {"api_version", f.ProviderVersion},
                                       {"type", std::to_string(f.Type)}});
  auto answer = utils::httputil::DoPost(client, kFormContentType, url, form);
  if (!answer.ok()) {
    log.Errorf("%s", answer.status());
    return errors::NewPelkinError(errors::FeedbackPostErr);
  }
  log.Infof("FeedbackForService result: %s", *answer);
  auto res = DecodeJSONResult(*answer);
  if (!res.ok()) {
    log.Errorf("[FeedbackForService][json] %s", res.status());
    return errors::NewPelkinError(errors::JsonUnmarshalErr);
  }
  if (res->Ret == 0) return base::OkStatus();
  log.Errorf("FeedbackServiceError : %s", res->Msg);
  return errors::NewPelkinError(errors::FeedbackServiceErr);
}

base::Status RegisterService(const Client& client, const std::string& url,
                             const std::string& project, const std::string& group,
                             const std::string& service, const std::string& api_version) {
  const std::string form = EncodeForm(
      {{"project", project}, {"group", group}, {"service", service}, {"api_version", api_version}});
  auto answer = utils::httputil::DoPost(client, kFormContentType, url, form);
  if (!answer.ok()) {
    (void)log::StdLog().Println({answer.status()});
    // Unlike in the feedback calls, the original status is returned, so its text reaches the
    // caller but it is not one of the companion error codes.
    return answer.status();
  }
  auto res = DecodeJSONResult(*answer);
  // A decoding error is returned without a log line, so the caller has to report it.
  if (!res.ok()) return res.status();
  if (res->Ret == 0) return base::OkStatus();
  (void)log::StdLog().Println(
      {"向companion注册服务失败：companion返回失败：", res->Msg, " code:", res->Ret});
  return errors::NewPelkinError(errors::CompanionRegisterServiceErr);
}

}  // namespace pelkin::companion
