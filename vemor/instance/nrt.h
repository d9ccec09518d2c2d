#pragma once
// Non-real-time tasks: the task database reached over HTTP, input items whose data is given by
// reference, and the post-back of results to RabbitMQ.
//
//   nrtQuery / nrtUpdate: one task's status read, then written (GET <db>?task_id=..., PUT <db>).
//   nrtCheck: the first step of every session's worker; marks a session's task ("task_id"
//     header) running, or degrades the session (no more task database for it) when that fails.
//   nrtDataFill: resolves each item's "dataSrc" ("client", "s3", "http") in place.
//   dataPostBack: publishes one result list (or one failure) of a "downMethod" "async" session
//     and marks its task done ("3") or failed ("4") unless the session is degraded.
//
// Every task-database exchange is bounded (NrtEnv::db_timeout, db_max_body); a time-out, an
// oversized or malformed answer is a failure like any other. Everything runs on the session's
// worker task; the record's nrtTime, nrtDegrade and span are touched only there. The exchanges
// block the worker for their duration; the publish blocks as RabPublish does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "vemor/buffer/data_meta.h"
#include "vemor/instance/service_inst.h"
#include "vemor/storage/http.h"

namespace vemor::instance {

// What the functions below read of the settings and reach of the outside.
struct NrtEnv {
  std::string db_url;    // "nrtDBUrl" of section downAsync; empty: every exchange fails at once
  int rabbit_retry = 3;  // "retry" of section downAsync, handed to the publish
  std::chrono::milliseconds db_timeout{3000};      // bound of one task-database exchange
  std::size_t db_max_body = std::size_t{1} << 20;  // larger task-database answers fail
  // "ip:port" of this service (engine_node of an update); default svcAddr() ":" svcPort().
  std::function<std::string()> engine_node;
  // Publishes one message body; default storage::RabPublish.
  std::function<base::Status(const std::string& body, int retry)> publish;
  // Fetches the data of an "http" item; default storage::HttpDownload.
  std::function<storage::HttpResult(const std::string& url)> download;
  base::Clock* clock = &base::Clock::Real();  // nrtTime and the cost of a task; not owned
};

// Fills the empty hooks of env with the defaults named above.
NrtEnv WithDefaults(NrtEnv env);

// The task's current status (task_status of the first entry the database returns).
base::Result<std::string> nrtQuery(const NrtEnv& env, const std::string& task);
// Queries, then writes the task: engine node, previous and new status, the result (Base64;
// null when absent) and the cost in milliseconds.
base::Status nrtUpdate(const NrtEnv& env, const std::string& task, int64_t cost,
                       const std::optional<std::string>& result, const std::string& status);

// Always 0 and no error: the session runs whether or not the task database answers.
CodeErr nrtCheck(const NrtEnv& env, ServiceInst& inst);
// 0 and no error when every item passes; 10009 with the first failing item's error otherwise
// (items after it are not looked at).
CodeErr nrtDataFill(const NrtEnv& env, std::vector<buffer::DataMeta>& items);
// data given: one result list (code 0, no error); none: one failure with its code and error.
void dataPostBack(const NrtEnv& env, ServiceInst& inst, const std::vector<buffer::DataMeta>* data,
                  int code, const frame::Error& err);

}  // namespace vemor::instance
