// The task database (query, update, the session-start check) and the filling of items whose data
// is given by reference.
#include "vemor/instance/nrt.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>

#include "base/compact_json.h"
#include "base/format.h"
#include "vemor/instance/manager.h"
#include "vemor/protocol/wire.h"
#include "vemor/storage/rabbit.h"

namespace vemor::instance {
namespace {

using nlohmann::json;

bool SameFold(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    // tolower needs a value in the range of unsigned char; a plain char above 0x7f may be
    // negative, which is undefined there.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  // Both texts must end together, so "code" matches neither "codes" nor "cod".
  return i == a.size() && !b[i];
}

// Reads an answer object field by field: keys match without regard to case (the last match
// wins), unknown keys are ignored, null leaves a field as it is. The first mismatch is kept.
class AnswerReader {
 public:
  // The object is held by reference and must outlive the reader.
  explicit AnswerReader(const json& obj) : obj_(obj) {}
  void Text(const char* key, std::string& out) {
    if (const json* v = Find(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        Fail(key, "a text");
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const json* v = Find(key)) {
      // The parser stores non-negative numbers as unsigned, so 9223372036854775808 counts as an
      // integer here but does not fit int64_t; it is refused, as is 1.0.
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
        out = v->get<int64_t>();
      else
        Fail(key, "a whole number");
    }
  }
  // Returns null for an absent list and for a wrong type alike; the caller tells them apart
  // through error().
  const json* List(const char* key) {
    const json* v = Find(key);
    if (v && !v->is_array()) {
      Fail(key, "a list");
      return nullptr;
    }
    return v;
  }
  void Fail(const std::string& key, const char* want) {
    if (error_.empty()) error_ = "task database answer: \"" + key + "\" is not " + want;
  }
  const std::string& error() const { return error_; }

 private:
  const json* Find(const char* key) const {
    const json* found = nullptr;
    // There is no early exit, so the last match counts. The JSON object keeps its keys sorted, so
    // with both "Code" and "code" present the latter is taken, whatever their order in the text.
    // If that last match is null, the field counts as absent.
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (SameFold(it.key(), key)) found = &it.value();
    }
    return (found && found->is_null()) ? nullptr : found;
  }
  const json& obj_;
  std::string error_;
};

// Parses an answer that must be a JSON object (or null: every field stays empty).
base::Result<json> ParseAnswer(const std::string& body) {
  try {
    json j = json::parse(body);
    // An empty object lets the callers read fields without a special case; a query then ends with
    // "http response data nil".
    if (j.is_null()) return json::object();
    if (!j.is_object()) return base::Status("task database answer is not a JSON object");
    return j;
  } catch (const std::exception& e) {
    return base::Status(std::string("task database answer is not JSON: ") + e.what());
  }
}

storage::HttpRequest DbRequest(const NrtEnv& env, const std::string& method, std::string url) {
  storage::HttpRequest req;
  req.method = method;
  req.url = std::move(url);
  req.timeout = env.db_timeout;
  req.max_body = env.db_max_body;
  // A query needs its body just for status 200. The answer to a PUT is wanted whatever its status,
  // since nrtUpdate judges it by its code field.
  req.body_only_on_200 = method == "GET";
  return req;
}

// A failed exchange: the transport error, or an answer whose body could not be read.
bool Exchanged(const storage::HttpResponse& r, base::Status& failure) {
  if (r.outcome == storage::HttpResponse::Outcome::kDone) return true;
  failure = base::Status(r.error);
  return false;
}

}  // namespace

NrtEnv WithDefaults(NrtEnv env) {
  // Being a lambda, it looks up address and port when an update is written, not when the
  // environment is built.
  if (!env.engine_node) env.engine_node = [] { return svcAddr() + ":" + svcPort(); };
  if (!env.publish) env.publish = storage::RabPublish;
  if (!env.download) {
    env.download = [](const std::string& url) { return storage::HttpDownload(url); };
  }
  if (!env.clock) env.clock = &base::Clock::Real();
  return env;
}

base::Result<std::string> nrtQuery(const NrtEnv& env, const std::string& task) {
  const std::string url = env.db_url + "?task_id=" + base::QueryEscape(task);
  if (env.db_url.empty()) {
    return base::Status("Get \"" + url + "\": unsupported protocol scheme \"\"");
  }
  storage::HttpResponse r = storage::HttpDo(DbRequest(env, "GET", url));
  base::Status failure;
  // Checked before Exchanged, so that a completed answer with another status is reported by its
  // status line and not parsed.
  if (r.outcome == storage::HttpResponse::Outcome::kDone && r.status != 200)
    return base::Status("http get fail with " + r.status_line);
  if (!Exchanged(r, failure)) return failure;
  base::Result<json> j = ParseAnswer(r.body);
  if (!j.ok()) return j.status();
  AnswerReader rd(*j);
  // An answer without "code" counts as code 0. message and sid are read for their type alone: a
  // wrong type fails the query.
  int64_t code = 0;
  std::string message, sid, status;
  rd.Int("code", code);
  rd.Text("message", message);
  rd.Text("sid", sid);
  size_t entries = 0;
  if (const json* data = rd.List("data")) {
    for (const json& e : *data) {
      // A null entry counts as a task without a status. For [null, {"task_status":"5"}] entries is
      // already 1 when the object is reached, so status stays empty and the query succeeds with an
      // empty text.
      if (e.is_null()) {
        ++entries;
        continue;
      }
      if (!e.is_object()) {
        rd.Fail("data", "a list of objects");
        break;
      }
      AnswerReader er(e);
      std::string id, type, st, param;
      er.Text("task_id", id);
      er.Text("task_type", type);
      er.Text("task_status", st);
      er.Text("req_param", param);
      if (!er.error().empty()) {
        rd.Fail("data", "a list of tasks");
        break;
      }
      if (entries++ == 0) status = st;
    }
  }
  if (!rd.error().empty()) return base::Status(rd.error());
  if (code != 0) return base::Status("http response fail with " + std::to_string(code));
  if (entries == 0) return base::Status("http response data nil");
  return status;
}

base::Status nrtUpdate(const NrtEnv& env, const std::string& task, int64_t cost,
                       const std::optional<std::string>& result, const std::string& status) {
  // The previous status is part of the update, so a failed query ends the call here and nothing is
  // written.
  base::Result<std::string> prev = nrtQuery(env, task);
  if (!prev.ok()) return prev.status();
  base::CompactJson w;
  w.BeginObject();
  w.Key("task_id").String(task);
  w.Key("engine_node").String(env.engine_node ? env.engine_node() : std::string());
  w.Key("prev_task_status").String(*prev);
  w.Key("task_status").String(status);
  w.Key("resp_result");
  // An absent result is written as null, an empty one as "".
  if (result) {
    std::string b64;
    protocol::wire::AppendBase64(b64, *result);
    w.String(b64);
  } else {
    w.Null();
  }
  w.Key("engine_cost_time").Int(cost);
  w.EndObject();
  if (!w.ok()) return base::Status("json: cannot encode the task update");
  storage::HttpRequest req = DbRequest(env, "PUT", env.db_url);
  req.body = w.str();
  storage::HttpResponse r = storage::HttpDo(req);
  base::Status failure;
  if (!Exchanged(r, failure)) return failure;
  // Unlike in nrtQuery, the HTTP status is not compared: a 500 whose body says code 0 passes.
  base::Result<json> j = ParseAnswer(r.body);
  if (!j.ok()) return j.status();
  AnswerReader rd(*j);
  int64_t code = 0, data = 0;
  std::string message, sid;
  rd.Int("code", code);
  rd.Text("message", message);
  rd.Text("sid", sid);
  rd.Int("data", data);
  if (!rd.error().empty()) return base::Status(rd.error());
  if (code != 0) return base::Status("nrtUpdate fail with " + std::to_string(code));
  return base::Status();
}

CodeErr nrtCheck(const NrtEnv& env, ServiceInst& inst) {
  const std::string task = inst.header("task_id");
  if (task.empty()) return {};
  // Set before the exchange, so the start time is there even when the update fails and the session
  // degrades. Without a task id it stays as it was.
  inst.work().nrtTime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env.clock->WallNow().time_since_epoch())
          .count();
  base::Status st = nrtUpdate(env, task, 0, std::nullopt, "2");
  if (!st.ok()) {
    inst.work().nrtDegrade = true;
    if (SpanPtr span = inst.span()) span->WithTag("downgrade", st.text());
    inst.log().Errorw("nrt task http downgrade", {{"task", task}, {"err", st.text()}});
  }
  return {};
}

CodeErr nrtDataFill(const NrtEnv& env, std::vector<buffer::DataMeta>& items) {
  // Gives attr something to refer to for items without a description; being static, it outlives
  // the loop.
  static const std::map<std::string, std::string> kNone;
  auto invalid = [](std::string_view text) {
    return CodeErr{frame::kInvalidData, frame::Error::New(std::string(text))};
  };
  for (buffer::DataMeta& item : items) {
    const auto& attr = item.Desc ? item.Desc->attribute : kNone;
    auto src = attr.find("dataSrc");
    if (src == attr.end() || src->second == "client") continue;
    // Returns empty text for a missing key, so a missing and an empty value fail the same check.
    auto value = [&](const char* key) {
      auto it = attr.find(key);
      return it == attr.end() ? std::string() : it->second;
    };
    if (src->second == "s3") {
      for (const char* key : {"access", "secret", "endpoint", "bucket", "key"}) {
        if (value(key).empty()) return invalid(frame::kTextInvalidS3Tags);
      }
      continue;  // fetched later, where the store is read
    }
    if (src->second == "http") {
      const std::string url = value("url");
      if (url.empty()) return invalid(frame::kTextInvalidHttpUrl);
      storage::HttpResult r = env.download(url);
      // The bytes are stored before the error is looked at, so a download that fails half-way
      // leaves its partial data in the item.
      item.Data = std::move(r.data);
      if (!r.err.nil()) return CodeErr{frame::kInvalidData, r.err};
      continue;
    }
    return invalid(frame::kTextInvalidDataSource);
  }
  return {};
}

}  // namespace vemor::instance
