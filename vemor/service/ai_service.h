#pragma once
// aiService: the engine service as the framework server drives it (its UserInterface).
//
//   Init(ToolBox)  brings up, in order, the program settings, the crash catcher, the codecs,
//                  metering, the RabbitMQ publisher, the concurrency report, the event log, the
//                  instance pool and the personal-resource manager, then starts the engine
//                  (its init action: wrapperSetCtrl twice and wrapperInit).
//   Call(Req, Span) the request dispatcher: turns the v1/v2 engine message into the engine's
//                  input, finds or takes the session's engine record, hands frames in and reads
//                  results, ends sessions, and encodes the answer. It never fails the call:
//                  every failure is an answer message with a code, a text and status END.
//   Finit()        takes everything down again and stops the engine last (wrapperFini), unless
//                  an engine call is still running after the pool's wait: then the engine is
//                  neither finished nor unloaded, and Finit says so in one line.
//
// Thread-safety: Init and Finit run once each on the framework's start and shutdown tasks; Call
// runs on many request tasks at once and shares only the instance pool (locked inside) and the
// session records. The framework stops taking calls and drains those in flight before Finit.
// Ownership: the process-wide instance pool (InstMngr) lives until the process ends, because
// the framework's session manager (owned by the toolbox, which also lives that long) may call
// its deletion callback at any time. Blocking: Call waits at most the request's waitTime in
// DataResp (never longer than the session time-out) and while the pool's release queue is full.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/status.h"
#include "brask/server/user_interface.h"
#include "vemor/instance/act.h"

namespace vemor::apm {
class EventLog;
}

namespace vemor::instance {
class LogHandle;
class Manager;
class PoolCtrl;
class ServiceInst;
class TraceSpan;
}  // namespace vemor::instance

namespace brask::server {
class ToolBox;
}

namespace vemor::service {

// The single process-wide instance pool.
instance::Manager& InstMngr();

// The engine's last step at shutdown: runs `fini` (wrapperFini; empty: nothing) unless
// `abandoned` engine calls are still running. Then it says so in one line, on standard output
// and in `log`, and returns false: the engine must stay loaded until the process ends.
bool FinishEngine(std::size_t abandoned, const instance::ActionFini& fini,
                  const instance::LogHandle& log);

// The engine version of the program.
inline constexpr char kVersion[] = "2.4.8.4";

class aiService : public brask::server::UserInterface {
 public:
  aiService();
  ~aiService() override;
  aiService(const aiService&) = delete;
  aiService& operator=(const aiService&) = delete;

  // Filled by EngService::Run before the framework sees the service.
  void SetCallbacks(instance::ActionInit init, instance::ActionFini fini,
                    std::map<int, instance::ActionUser> user);
  // Whether the plug-in has the asynchronous result path (see SessionWorkerHooks); default true.
  // Set before Init.
  void SetPluginAsyncPath(bool has_async_path) { plugin_async_path_ = has_async_path; }

  base::Status Init(brask::server::ToolBox& box) override;
  base::Result<brask::utils::Res> Call(brask::utils::Req& req, brask::utils::Span* span) override;
  // A session's first request ("AIIn", "AIOut" or "AIExcp" with "SeqNo" "1") while the pool has
  // no free record is refused at once: the framework answers it where it arrives, through
  // CallAtOnce, which is Call with the pool's refusal (10110) in place of Acquire. The refusal
  // stands for the moment AnswersAtOnce found the pool full.
  bool AnswersAtOnce(const brask::utils::ReqData& req) override;
  base::Result<brask::utils::Res> CallAtOnce(brask::utils::Req& req,
                                             brask::utils::Span* span) override;
  base::Status Finit() override;
  // True once Finit found an engine call still running after the pool's wait (an abandoned
  // worker): wrapperFini was skipped, and the library must stay loaded until the process ends.
  bool engine_abandoned() const { return engine_abandoned_.load(); }

  // The plug-in's metering and trace callbacks: the pool's look-up code (0, 10008, 10101).
  int MeterCtrl(const std::string& handle, const std::string& key, int count);
  int TraceCtrl(const std::string& handle, const std::string& key, const std::string& value);

 private:
  // The steps of Call, in order: read the request, find (or start) the session when the operation
  // has one, run the operation, end the session when it is done, write the answer.
  // The steps of Init, in order; each logs its own failure and the first failure ends Init.
  base::Status InitSettings(brask::server::ToolBox& box, const instance::LogHandle& log);
  base::Status InitComponents(brask::server::ToolBox& box, const instance::LogHandle& log);
  base::Status InitPool(brask::server::ToolBox& box, const instance::LogHandle& log);
  base::Status InitEngine(brask::server::ToolBox& box, const instance::LogHandle& log);

  struct CallCtx;
  struct OpEntry {
    bool session;                       // works on the session of the request's handle
    void (aiService::*step)(CallCtx&);  // the operation itself
  };
  static const std::map<std::string, OpEntry>& Ops();
  bool ReadRequest(CallCtx& c);  // false: refused, the answer is written
  void FindSession(CallCtx& c);
  void OpIn(CallCtx& c);
  void OpOut(CallCtx& c);
  void OpExcp(CallCtx& c);
  void OpDetect(CallCtx& c);
  void OpLBType(CallCtx& c);
  void OpHotword(CallCtx& c);
  void EndSessionIfDone(CallCtx& c);
  void WriteAnswer(CallCtx& c);
  base::Result<brask::utils::Res> Serve(brask::utils::Req& req, brask::utils::Span* span,
                                        bool refused);

  // span (may be null): tagged "error" and "ret" when tracing is on.
  void errResp(int errNum, const std::string& errInfo, brask::utils::Res& res,
               instance::TraceSpan* span);
  // Init's steps; Init runs them under the crash catcher's recovery.
  base::Status InitSteps(brask::server::ToolBox& box);

  brask::server::ToolBox* tool = nullptr;     // not owned; set by Init
  instance::Manager* instMngr = nullptr;      // InstMngr(), set by Init
  std::unique_ptr<instance::PoolCtrl> ctrl_;  // the callbacks' look-up, installed by Init
  // The event log; shared with the session workers, which write each finished session's record.
  std::shared_ptr<apm::EventLog> elog_;

  instance::ActionInit callbackInit;
  instance::ActionFini callbackFini;
  std::map<int, instance::ActionUser> callbackUser;
  bool plugin_async_path_ = true;
  // The session time-out ("ttl" of section fc), set by Init: the longest wait of one request.
  uint64_t session_ttl_ms_ = 15000;
  std::atomic<bool> engine_abandoned_{false};  // set by Finit, read by the main task after Run
};

}  // namespace vemor::service
