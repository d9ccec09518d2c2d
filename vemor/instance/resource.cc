/*
 * ResourceLoad makes two passes over the personal resources of a session: it takes up to perCnt
 * results off the queue, then hands each good one to the engine's load action. Results that time
 * out, carry a fetch error or are refused by the engine drop out, and one bad result does not stop
 * the rest. The caller keeps the returned list and gives it to ResourceUnload, which passes only
 * the ids on. Both use the record's action table, so they must be done before FiniUntil clears it.
 */
#include "vemor/instance/resource.h"

#include <chrono>

#include "brask/utils/logger.h"
#include "vemor/instance/worker_span.h"

namespace vemor::instance {

RespList ResourceLoad(ServiceInst& inst, const std::string& hdl) {
  const auto& acts = inst.usr_actions();
  auto load = acts.find(EventUsrResLoad);
  const bool reg = load != acts.end() && load->second;
  // The pointer form of any_cast gives null for an empty or differently typed perResp, where the
  // reference form would throw.
  const RespQueuePtr* queue = std::any_cast<RespQueuePtr>(&inst.work().perResp);
  if (inst.work().perCnt <= 0 || !reg || queue == nullptr || !*queue) {
    inst.log().Debugw("ResourceLoad not invalid res to load", "perCnt", inst.work().perCnt, "reg",
                      reg);
    return nullptr;
  }
  // The temporary SpanPtr ends with this statement; the raw pointer relies on the reference the
  // record itself keeps until set_spans replaces it.
  TraceSpan* span = inst.span().get();
  // One deadline covers the whole batch: with 5000 ms and three results, a first wait of 4000 ms
  // leaves 1000 ms for the other two together.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(inst.settings().res_per_timeout_ms);
  auto list = std::make_shared<std::vector<Resp>>();
  for (int i = 0; i < inst.work().perCnt; ++i) {
    Resp r;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::steady_clock::duration::zero()) left = {};
    base::PopStatus st = (*queue)->Pop(r, left);
    if (st != base::PopStatus::kOk) {
      // A closed queue brings no more results either: the remaining waits end the same way.
      inst.log().Errorw("ResourceLoad async download wait timeout", "inst", hdl);
      continue;
    }
    if (r.Err) {
      spanResMeta(span, r, nullptr);
      inst.log().Errorw("ResourceLoad get res fail", "err", r.Err.ToString());
      continue;
    }
    list->push_back(std::move(r));
  }

  // Loading starts only after all waits are over, so slow engine calls do not use up the time
  // meant for the fetches.
  std::vector<Resp> kept;
  kept.reserve(list->size());
  for (Resp& r : *list) {
    const SteadyTime start = std::chrono::steady_clock::now();
    ActMsg msg;
    msg.PsrData = r.Data;
    msg.PsrId = r.Id;
    msg.PsrKey = r.Key;
    ActResult res = load->second(hdl, msg);
    if (!res.ok()) {
      // An action may fail by its code alone; the substitute error keeps the span and the log from
      // showing an empty one.
      r.Err = res.err ? res.err : frame::Error::New("resource load fail");
      spanResMeta(span, r, &start);
      inst.log().Errorw("ResourceLoad fail", "err", r.Err.ToString(), "code", res.code, "inst",
                        hdl);
      continue;
    }
    spanResMeta(span, r, &start);
    inst.log().Debugw("ResourceLoad load res", "code", res.code, "id", r.Id);
    kept.push_back(std::move(r));
  }
  *list = std::move(kept);
  return list;
}

void ResourceUnload(ServiceInst& inst, const std::string& hdl, const RespList& data) {
  const auto& acts = inst.usr_actions();
  auto unload = acts.find(EventUsrResUnload);
  if (unload == acts.end() || !unload->second || !data) return;
  for (const Resp& r : *data) {
    ActMsg msg;
    msg.PsrId = r.Id;
    ActResult res = unload->second(hdl, msg);
    if (!res.ok()) {
      inst.log().Errorw("ResourceUnLoad fail", "err", res.err.ToString(), "code", res.code, "inst",
                        hdl);
    }
  }
}

}  // namespace vemor::instance
