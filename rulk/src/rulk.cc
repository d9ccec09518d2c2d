// The thirteen C entry points of librulk.so. Each validates its arguments, builds one call record,
// hands it to the dispatcher (or its queue) and turns the outcome into a status. No exception
// leaves an entry point.
#include "rulk/src/rulk.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "rulk/src/async_cache.h"
#include "rulk/src/config.h"
#include "korrin/internal/flume/thrift_output.h"
#include "rulk/src/hbase_thrift.h"
#include "rulk/src/hcall.h"
#include "rulk/src/log.h"
#include "rulk/src/singleton.h"
#include "rulk/src/timer.h"

using halcor::Singleton;
using namespace halcor::rulk;

namespace {

constexpr const char* kVersion = "3.0.0.1002";
// Set as the last step of a successful rulk_initialize and cleared as the last step of
// rulk_uninitialize. The data entry points do not read it: a call before the first start is
// refused by the dispatcher instead. Load and store are separate steps, which relies on start and
// stop being called alone, as rulk.h asks.
std::atomic<bool> g_initialized{false};

HbaseThrift& Dispatcher() { return Singleton<HbaseThrift>::instance(); }

// Thrift's diagnostics go into the library's log at debug level, through the router's repeat
// limit, unless the host routes them itself (its choice stays).
void RouteThriftOutput() {
  // A string_view need not end in a zero byte, so its length goes along as the precision of %.*s,
  // which must be an int.
  korrin::flume::OfferThriftSink([](std::string_view line) {
    RULK_DBG("Thrift | %.*s", static_cast<int>(line.size()), line.data());
  });
  if (!korrin::flume::RouteThriftOutputIfDefault()) {
    RULK_INF("rulk_initialize | Thrift output routed by the host, left as it is.");
  }
}

void UnrouteThriftOutput() { korrin::flume::UnrouteThriftOutput(); }

// Runs before MakeCall in each data entry point, because MakeCall dereferences the keys. The null
// test has to come before the fields are read. Whatever nonzero value check_keys gives, the caller
// sees RULK_BAD_ARGUMENT.
int CheckKeys(const char* name, const HbaseKeys* keys) {
  if (keys == nullptr) {
    RULK_WAN("%s | hbase keys is null, ret = %d.", name, RULK_BAD_ARGUMENT);
    return RULK_BAD_ARGUMENT;
  }
  if (Dispatcher().check_keys(keys->table_, keys->row_key_, keys->family_, keys->qualifier_) != 0) {
    RULK_WAN("%s | hbase keys error, ret = %d", name, RULK_BAD_ARGUMENT);
    return RULK_BAD_ARGUMENT;
  }
  return 0;
}

int CheckData(const char* name, const void* data, int size) {
  if (Dispatcher().check_data(data, size) != 0) {
    RULK_WAN("%s | put data error, ret = %d", name, RULK_BAD_ARGUMENT);
    return RULK_BAD_ARGUMENT;
  }
  return 0;
}

// Logs and returns the status in one step, so an entry point can leave with "return
// NullOutput(...)".
int NullOutput(const char* name) {
  RULK_WAN("%s | output pointer is null, ret = %d.", name, RULK_BAD_ARGUMENT);
  return RULK_BAD_ARGUMENT;
}

// The record is shared because an asynchronous call outlives the entry point that made it; a
// synchronous caller keeps it in its own frame and reads the results from it after Run. Data, sync
// flag and callback are not set here: the entry points that have them add them before the call is
// run or queued.
std::shared_ptr<HCall> MakeCall(const HbaseKeys& keys, const char* params, CallType type) {
  auto call = std::make_shared<HCall>();
  call->set_keys(keys);
  call->set_params(params);
  call->set_type(type);
  return call;
}

// Blocks the caller's thread until the dispatcher is done. The performance scope lives to the end
// of the return statement, so it times the whole of handle.
int Run(const char* perf_name, HCall& call) {
  RULK_PERF(perf_name);
  return Dispatcher().handle(call);
}

// A status of 0 means only that the call was accepted; how the call itself went is told to the
// callback. The record is moved into the dispatcher, so it must not be touched after that.
int Queue(const char* name, std::shared_ptr<HCall> call) {
  int status;
  {
    // The inner block ends this scope before the outcome is logged, so the time covers the
    // hand-over to the queue and not the log lines.
    RULK_PERF(name);
    status = Dispatcher().handle_async(std::move(call));
  }
  if (status == 0) {
    RULK_DBG("%s | put call to async queue success.", name);
  } else {
    RULK_WAN("%s | put call to async queue failed, ret = %d.", name, status);
  }
  return status;
}

// The time stamp's whole seconds plus eight hours, as "2023-Nov-15 06:13:20".
std::string DateText(int64_t ms) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // For 1700000000000 ms this is 1700000000 + 28800 = 1700028800, which gmtime_r breaks down to
  // 2023-11-15 06:13:20. Adding the eight hours (28800 s) by hand and using gmtime_r keeps the
  // text independent of the process's time zone.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 + 28800);
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return "";
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

}  // namespace

extern "C" {

// The steps build on each other: configuration, log, Thrift routing, gateway access, timers,
// workers. A failing step returns its own status and leaves g_initialized false, so the host may
// simply call again. After a stop the whole sequence runs anew, though the log keeps its first
// settings.
int rulk_initialize(const char* cfg) try {
  RULK_TRACE("rulk_initialize");
  if (g_initialized.load()) {
    RULK_WAN("rulk_initialize | Module has already initialized.");
    RULK_ERR("rulk_initialize | initialize failed, ret = %d.", RULK_ALREADY_INITIALIZED);
    return RULK_ALREADY_INITIALIZED;
  }
  if (Singleton<CfgMngr>::instance().load(cfg) != 0) {
    // On a first start this line goes nowhere, since the log is created only by the next step; the
    // host learns of the failure from the status.
    RULK_ERR("rulk_initialize | initialize failed, ret = %d.", RULK_BAD_CONFIG);
    return RULK_BAD_CONFIG;
  }
  if (start_library_log() != 0) {
    RULK_ERR("rulk_initialize | initialize failed, ret = %d.", RULK_LOG_FAILED);
    return RULK_LOG_FAILED;
  }
  RULK_CRT("rulk_initialize | initialize Version:%s", kVersion);
  // Routed before the gateway access starts, so that Thrift's messages during init already reach
  // the log. The failure returns below therefore have to undo it.
  RouteThriftOutput();
  const int rc = Dispatcher().init();
  if (rc != 0) {
    RULK_CRT("rulk_initialize | HbaseThrift init error:%d", rc);
    UnrouteThriftOutput();
    return rc;
  }
  Singleton<TimerManager>::instance().start();
  if (!Singleton<AsyncCache>::instance().start(Settings().get_int_val("rulk.async_workers", 16))) {
    // Nothing is left half-started: the next rulk_initialize starts the whole set.
    Singleton<TimerManager>::instance().stop();
    UnrouteThriftOutput();
    RULK_ERR("rulk_initialize | initialize failed, ret = %d.", RULK_NO_BALANCER);
    return RULK_NO_BALANCER;
  }
  g_initialized.store(true);
  RULK_CRT("rulk_initialize | initialize success.");
  return 0;
} catch (...) {
  // An exception must not cross into a C caller, and the function try block covers the entire
  // body. Here it becomes RULK_NO_BALANCER; the other entry points with such a handler give
  // RULK_RPC_FAILED.
  return RULK_NO_BALANCER;
}

int rulk_uninitialize(void) try {
  RULK_TRACE("rulk_uninitialize");
  // Tested before anything is stopped: stopping joins the workers, and a worker thread cannot join
  // itself.
  if (AsyncCache::OnWorkerThread()) {
    RULK_WAN("rulk_uninitialize | called from an async callback, ret = %d.", RULK_IN_CALLBACK);
    return RULK_IN_CALLBACK;
  }
  if (!g_initialized.load()) {
    RULK_WAN("rulk_uninitialize | Module does not initialized.");
    return RULK_NOT_INITIALIZED;
  }
  // The workers go first and are joined, so no callback is still running when the timers and the
  // Thrift routing end. The dispatcher is not stopped, which is why synchronous calls still work
  // afterwards.
  Singleton<AsyncCache>::instance().stop();
  Singleton<TimerManager>::instance().stop();
  UnrouteThriftOutput();
  g_initialized.store(false);
  return 0;
} catch (...) {
  return RULK_RPC_FAILED;
}

int rulk_get(const HbaseKeys* keys, void** buf, int* len, const char* params) try {
  RULK_TRACE("rulk_get");
  // Cleared ahead of the checks, so that even a call refused for NULL keys leaves a pointer that
  // may be given to rulk_get_free_buffer.
  if (buf != nullptr) *buf = nullptr;
  if (len != nullptr) *len = 0;
  if (int rc = CheckKeys("rulk_get", keys); rc != 0) return rc;
  if (buf == nullptr || len == nullptr) return NullOutput("rulk_get");
  auto call = MakeCall(*keys, params, GET);
  const int status = Run("rulk_get", *call);
  if (status != 0) {
    RULK_WAN("rulk_get | get data from hbase failed, ret = %d.", status);
    return status;
  }
  RULK_DBG("rulk_get | get data from hbase success.");
  const int n = call->length();
  // Allocated with malloc to match the free in rulk_get_free_buffer. An empty value still asks for
  // one byte, because malloc(0) may return NULL and would look like a failed allocation. The
  // outputs are set only once the copy is complete.
  void* copy = std::malloc(n > 0 ? static_cast<std::size_t>(n) : 1);
  if (copy == nullptr) return RULK_RPC_FAILED;
  if (n > 0) std::memcpy(copy, call->data(), static_cast<std::size_t>(n));
  *buf = copy;
  *len = n;
  return 0;
} catch (...) {
  return RULK_RPC_FAILED;
}

// Setting the pointer to NULL makes a second call with the same variable do nothing instead of
// freeing twice.
int rulk_get_free_buffer(void** buf) {
  RULK_TRACE("rulk_get_free_buffer");
  if (buf != nullptr && *buf != nullptr) {
    std::free(*buf);
    *buf = nullptr;
  }
  return 0;
}

// Unlike rulk_get, a call refused for its arguments leaves *len as it was; a call that fails later
// leaves 0.
int rulk_length(const HbaseKeys* keys, unsigned int* len, const char* params) try {
  RULK_TRACE("rulk_length");
  if (int rc = CheckKeys("rulk_length", keys); rc != 0) return rc;
  if (len == nullptr) return NullOutput("rulk_length");
  *len = 0;
  auto call = MakeCall(*keys, params, LENGTH);
  const int status = Run("rulk_length", *call);
  if (status != 0) {
    RULK_WAN("rulk_length | get data length from hbase failed, ret = %d.", status);
    return status;
  }
  *len = static_cast<unsigned int>(call->length());
  RULK_DBG("rulk_length | get data length from hbase success, length: %d.", call->length());
  return 0;
} catch (...) {
  return RULK_RPC_FAILED;
}

// RULK_NOT_FOUND is a regular answer here, so it is returned unchanged and logged at info level,
// not as a warning.
int rulk_exists(const HbaseKeys* keys, const char* params) try {
  RULK_TRACE("rulk_exists");
  if (int rc = CheckKeys("rulk_exists", keys); rc != 0) return rc;
  auto call = MakeCall(*keys, params, EXISTS);
  const int status = Run("rulk_exists", *call);
  if (status == 0) {
    RULK_DBG("rulk_exists | data exists.");
  } else if (status == RULK_NOT_FOUND) {
    RULK_INF("rulk_exists | data does not exist, ret = %d.", status);
  } else {
    RULK_INF("rulk_exists | get data from hbase failed, ret = %d.", status);
  }
  return status;
} catch (...) {
  return RULK_RPC_FAILED;
}

int rulk_modify_time(const HbaseKeys* keys, int64_t* ts, const char* params) try {
  RULK_TRACE("rulk_modify_time");
  if (int rc = CheckKeys("rulk_modify_time", keys); rc != 0) return rc;
  if (ts == nullptr) return NullOutput("rulk_modify_time");
  auto call = MakeCall(*keys, params, MODIFY_TIME);
  const int status = Run("rulk_modify_time", *call);
  if (status != 0) {
    RULK_WAN("rulk_modify_time | get modify time from hbase failed, ret = %d.", status);
    return status;
  }
  *ts = call->timestamp();
  // The log macro evaluates its arguments only at debug level, so DateText costs nothing
  // otherwise. Its temporary string lives until the log call has returned, which keeps c_str()
  // valid.
  RULK_DBG("rulk_modify_time | get modify time from hbase success, timestamp: %lld, date time: %s.",
           static_cast<long long>(call->timestamp()), DateText(call->timestamp()).c_str());
  return 0;
} catch (...) {
  return RULK_RPC_FAILED;
}

int rulk_put(const HbaseKeys* keys, const void* data, int size, int flag, const char* params) try {
  RULK_TRACE("rulk_put");
  if (int rc = CheckKeys("rulk_put", keys); rc != 0) return rc;
  if (int rc = CheckData("rulk_put", data, size); rc != 0) return rc;
  auto call = MakeCall(*keys, params, PUT);
  call->set_data(data, size);
  call->set_sync(flag == 0);
  // The performance line carries the name hbase_put, not rulk_put; look for that name in the log.
  const int status = Run("hbase_put", *call);
  if (status != 0) {
    RULK_ERR("rulk_put | put data to hbase failed, ret = %d.", status);
    return status;
  }
  RULK_DBG("rulk_put | put data to hbase success.");
  return 0;
} catch (...) {
  return RULK_RPC_FAILED;
}

int rulk_delete(const HbaseKeys* keys, int flag, const char* params) try {
  RULK_TRACE("rulk_delete");
  if (int rc = CheckKeys("rulk_delete", keys); rc != 0) return rc;
  auto call = MakeCall(*keys, params, DELETE);
  call->set_sync(flag == 0);
  const int status = Run("rulk_delete", *call);
  if (status != 0) {
    RULK_WAN("rulk_delete | delete data from hbase failed, ret = %d.", status);
    return status;
  }
  RULK_DBG("rulk_delete | delete data from hbase success.");
  return 0;
} catch (...) {
  return RULK_RPC_FAILED;
}

int rulk_get_async(const HbaseKeys* keys, rulk_get_async_callback cb, const char* params) try {
  RULK_TRACE("rulk_get_async");
  if (int rc = CheckKeys("rulk_get_async", keys); rc != 0) return rc;
  auto call = MakeCall(*keys, params, GET_ASYNC);
  // The record holds one callback type for two signatures: six arguments for GET_ASYNC, four for
  // PUT_ASYNC and DELETE_ASYNC. The pointer must be cast back to its own type before it is called,
  // so call type and callback have to match.
  call->set_callback(reinterpret_cast<HCall::AnyCallback>(cb));
  return Queue("rulk_get_async", std::move(call));
} catch (...) {
  return RULK_RPC_FAILED;
}

int rulk_put_async(const HbaseKeys* keys, const void* data, int size, int flag,
                   rulk_async_callback cb, const char* params) try {
  RULK_TRACE("rulk_put_async");
  if (int rc = CheckKeys("rulk_put_async", keys); rc != 0) return rc;
  // Arguments are checked on the caller's thread; a refused call never reaches the queue, and its
  // callback is not invoked.
  if (int rc = CheckData("rulk_put_async", data, size); rc != 0) return rc;
  auto call = MakeCall(*keys, params, PUT_ASYNC);
  call->set_data(data, size);
  call->set_sync(flag == 0);
  call->set_callback(reinterpret_cast<HCall::AnyCallback>(cb));
  return Queue("rulk_put_async", std::move(call));
} catch (...) {
  return RULK_RPC_FAILED;
}

int rulk_delete_async(const HbaseKeys* keys, int /*flag: not read*/, rulk_async_callback cb,
                      const char* params) try {
  RULK_TRACE("rulk_delete_async");
  if (int rc = CheckKeys("rulk_delete_async", keys); rc != 0) return rc;
  auto call = MakeCall(*keys, params, DELETE_ASYNC);
  call->set_callback(reinterpret_cast<HCall::AnyCallback>(cb));
  return Queue("rulk_delete_async", std::move(call));
} catch (...) {
  return RULK_RPC_FAILED;
}

// Returns nothing, so a caller gets no sign of an odd value. By the rule in rulk.h, 5000 gives
// 2500 ms each for send and receive.
void rulk_timeout(int ms) {
  RULK_TRACE("rulk_timeout");
  Dispatcher().set_timeout(ms);
}

}  // extern "C"
