// The post-back of a "downMethod" "async" session: one RabbitMQ message per result list or
// failure, and the task's status in the task database.
#include <chrono>
#include <optional>
#include <string_view>

#include "base/compact_json.h"
#include "vemor/instance/nrt.h"
#include "vemor/protocol/wire.h"

namespace vemor::instance {
namespace {

// A null list means a failure without results and yields a message with no payload. The message
// takes the status of the last item, so a list ending in a closing item closes the whole message;
// without items the status keeps its default.
protocol::LoaderOutput ResultMessage(const std::vector<buffer::DataMeta>* data, int code,
                                     const frame::Error& err) {
  protocol::LoaderOutput out;
  if (data) {
    for (const buffer::DataMeta& item : *data) {
      protocol::Payload p;
      p.meta = item.Desc ? *item.Desc : protocol::MetaDesc();
      // Bytes are copied only for data types 0 to 3 and only when the item has data. Any other
      // item still yields a payload, with its description but no bytes, so payloads keep matching
      // the list one to one.
      if (item.DataType >= 0 && item.DataType <= 3 && item.Data) p.data = *item.Data;
      out.pl.push_back(std::move(p));
    }
    if (!data->empty()) {
      out.status = static_cast<protocol::LoaderOutput::RespStatus>(data->back().Status);
    }
  }
  out.code = code;
  if (!err.nil()) out.err = std::string(err.text());
  return out;
}

// Text fields of the result message must be UTF-8, as readers of its schema expect.
bool Utf8(const std::string& s) { return base::ToValidUtf8(s) == s; }
// This runs before Encode so that bad text is found here. Payload bytes are not checked, since
// they may be binary.
bool TextsValid(const protocol::LoaderOutput& out) {
  if (!Utf8(out.serviceId) || !Utf8(out.err)) return false;
  for (const protocol::Payload& p : out.pl) {
    if (!p.meta) continue;
    if (!Utf8(p.meta->name)) return false;
    for (const auto& [k, v] : p.meta->attribute) {
      if (!Utf8(k) || !Utf8(v)) return false;
    }
  }
  return true;
}

// The message body: reqParam (sorted; null without parameters), data (Base64; null when the
// message could not be encoded), spanMeta, sid, ret, errDesc, in that order.
std::string Body(const StrMap& params, const std::optional<std::string>& encoded,
                 const std::string& span_meta, const std::string& sid, int ret,
                 std::string_view err_desc) {
  base::CompactJson w;
  w.BeginObject();
  w.Key("reqParam");
  if (params.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : params) w.Key(k).String(v);
    w.EndObject();
  }
  w.Key("data");
  if (encoded) {
    std::string b64;
    protocol::wire::AppendBase64(b64, *encoded);
    w.String(b64);
  } else {
    w.Null();
  }
  w.Key("spanMeta").String(span_meta);
  w.Key("sid").String(sid);
  w.Key("ret").Int(ret);
  w.Key("errDesc").String(err_desc);
  w.EndObject();
  return w.str();
}

}  // namespace

// The order is: build and check the message, record the task's status, publish, and correct the
// status if publishing failed. Texts that fail the check do not stop this: the message still goes
// out, with null data and ret set to kPbMarshal.
void dataPostBack(const NrtEnv& env, ServiceInst& inst, const std::vector<buffer::DataMeta>* data,
                  int code, const frame::Error& err) {
  const std::string sid = inst.sid();
  const protocol::LoaderOutput out = ResultMessage(data, code, err);
  std::optional<std::string> encoded;
  int ret = 0;
  std::string_view err_desc;
  if (TextsValid(out)) {
    encoded = out.Encode();
  } else {
    ret = frame::kPbMarshal;
    err_desc = frame::ErrorPbMarshal.text();
    inst.log().Errorw("dataPostBack proto marshal fail",
                      {{"sid", sid}, {"data", ""}, {"err", "string field contains invalid UTF-8"}});
  }
  const std::string body = Body(inst.params(), encoded, inst.work().spanMeta, sid, ret, err_desc);

  const std::string task = inst.header("task_id");
  // Returns true only when the database took the status. The first failure sets nrtDegrade, after
  // which further updates for this session are skipped until release() resets the flag.
  const auto update = [&](const char* status) {
    if (inst.work().nrtDegrade) return false;
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               env.clock->WallNow().time_since_epoch())
                               .count();
    // nrtTime is in nanoseconds on the same wall clock. The division drops the remainder:
    // 2,500,000 ns gives 2 ms.
    const int64_t cost_ms = (now_ns - inst.work().nrtTime) / 1000000;
    base::Status st = nrtUpdate(env, task, cost_ms, encoded, status);
    if (st.ok()) return true;
    inst.work().nrtDegrade = true;
    if (SpanPtr span = inst.span()) span->WithTag("degrade", st.text());
    inst.log().Errorw("nrt task http downgrade", {{"task", task}, {"err", st.text()}});
    return false;
  };
  const bool done = err.nil();
  // A nil error records "3", any other "4". Whether that update got through decides below if there
  // is a "3" to take back.
  const bool marked_done = update(done ? "3" : "4");

  if (base::Status st = env.publish(body, env.rabbit_retry); !st.ok()) {
    inst.log().Errorw("dataPostBack produce rmq message fail",
                      {{"sid", sid}, {"task", task}, {"err", st.text()}});
    // The result is lost: a task marked done is marked failed instead.
    if (done && marked_done) (void)update("4");
  }
  inst.log().Debugw("dataPostBack produce rmq message", {{"sid", sid}, {"body", body}});
}

}  // namespace vemor::instance
