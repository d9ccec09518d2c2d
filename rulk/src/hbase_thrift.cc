#include "rulk/src/hbase_thrift.h"

#include <thrift/TApplicationException.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <thrift/transport/TTransportException.h>

#include "rulk/src/async_cache.h"
#include "rulk/src/config.h"
#include "rulk/src/connection.h"
#include "rulk/src/load_balance.h"
#include "rulk/src/log.h"
#include "rulk/src/service_router.h"
#include "rulk/src/singleton.h"
#include "rulk/src/tarvel_centre.h"

namespace halcor::rulk {
namespace {

namespace ht = korrin::zandle::hbase_thrift;
namespace tt = apache::thrift::transport;

int AtLeastOne(int ms) { return ms < 1 ? 1 : ms; }

int64_t SteadyMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Runs one Thrift operation on the call's connection and maps its failure to a status with the
// line of `who` ("HbaseThrift::hbase_get" ...). Connections are closed after every failure but
// the server's own I/O error and a time-out (handle decides on those).
template <typename F>
int Rpc(const char* who, TConnection& conn, F op) {
  const char* host = conn.host().c_str();
  const int port = conn.port();
  try {
    op();
    return 0;
  } catch (const ht::IOError& e) {
    RULK_WAN("%s | rpc to server %s:%d, error: %s | %d.", who, host, port, e.message.c_str(),
             RULK_RPC_FAILED);
    return RULK_RPC_FAILED;
  } catch (const tt::TTransportException& e) {
    int status = RULK_RPC_FAILED;
    if (e.getType() == tt::TTransportException::NOT_OPEN) {
      status = RULK_NOT_OPEN;
    } else if (e.getType() == tt::TTransportException::TIMED_OUT) {
      status = RULK_TIMED_OUT;
    } else if (std::string(e.what()) == "write() send(): errno = 10,060") {
      status = RULK_SEND_TIMED_OUT;
    }
    RULK_WAN("%s | rpc to server %s:%d, error: %s | %d.", who, host, port, e.what(),
             static_cast<int>(e.getType()));
    // A time-out is closed by the caller, unless it was the caller's own and the stream is sound.
    if (status != RULK_TIMED_OUT) conn.close();
    return status;
  } catch (const apache::thrift::TException& e) {
    RULK_WAN("%s | rpc to server %s, error: %s", who, host, e.what());
    conn.close();
    return RULK_RPC_FAILED;
  } catch (const std::exception& e) {
    RULK_ERR("%s | rpc to server %s, port %d, error: %s", who, host, port, e.what());
    conn.close();
    return RULK_RPC_FAILED;
  }
}

std::map<std::string, std::string> Attributes(const HCall& call) {
  std::map<std::string, std::string> attrs = call.params();
  attrs.erase(kBudgetParam);
  return attrs;
}

// The cell of the column the call asked for in a row result, or none.
ht::TCell* AskedCell(ht::TRowResult& row, const HCall& call) {
  const auto it = row.columns.find(call.column());
  return it == row.columns.end() ? nullptr : &it->second;
}

}  // namespace

HbaseThrift::HbaseThrift() : centre_(SdkCentre()), pool_(std::make_shared<TConnectionPool>(50)) {}
HbaseThrift::~HbaseThrift() = default;

int HbaseThrift::init() {
  const auto& cfg = Settings();
  conn_timeout_.store(AtLeastOne(cfg.get_int_val("rpc.conn_timeout", 500)));
  send_timeout_.store(AtLeastOne(cfg.get_int_val("rpc.send_timeout", 3000)));
  recv_timeout_.store(AtLeastOne(cfg.get_int_val("rpc.recv_timeout", 3000)));

  CentreApi& centre = centre_;
  auto default_lb = create_load_balance(1);
  auto default_router = create_service_router(1, default_lb, centre);
  auto pool = std::make_shared<TConnectionPool>();
  std::map<std::string, std::string> params;
  for (const char* key : {"service_name", "service_tag", "service_http", "service_host"}) {
    std::string v;
    cfg.get_str_val(std::string("rulk.") + key, v);
    params[key] = v;
  }
  // The routers of an earlier start go once the new ones have started the centre's SDK (their
  // handles are given back to it) and outside the lock (a release waits for a running
  // callback of its handle).
  std::shared_ptr<ServiceRouter> old_default, old_vip;
  const int rc = default_router->init(params);
  {
    std::unique_lock lk(mu_);
    pool_ = pool;
    default_lb_ = default_lb;
    old_default = std::exchange(default_router_, default_router);
    vip_lb_ = default_lb;
    old_vip = std::exchange(vip_router_, default_router);
  }
  if (rc != 0) {
    RULK_ERR("HbaseThrift::init | ServiceRouter::init failed, ret = %d.", rc);
    return rc;
  }
  std::string vip_tag;
  cfg.get_str_val("rulk.service_tag_vip", vip_tag);
  if (!vip_tag.empty() && vip_tag != params["service_tag"]) {
    params["service_tag"] = vip_tag;
    auto vip_lb = create_load_balance(1);
    auto vip_router = create_service_router(1, vip_lb, centre);
    const int vip_rc = vip_router->init(params);
    {
      std::unique_lock lk(mu_);
      vip_lb_ = vip_lb;
      vip_router_ = vip_router;
    }
    if (vip_rc != 0) {
      RULK_ERR("HbaseThrift::init | VIP ServiceRouter::init failed, ret = %d.", vip_rc);
      return vip_rc;
    }
  }
  return 0;
}

int HbaseThrift::check_keys(const char* table, const char* row, const char* family,
                            const char* qualifier) {
  RULK_TRACE("HbaseThrift::check_keys");
  if (table == nullptr) {
    RULK_WAN("HbaseThrift::check_keys | table is NULL.");
    return -1;
  }
  if (row == nullptr) {
    RULK_WAN("HbaseThrift::check_keys | row is NULL.");
    return -1;
  }
  if (family == nullptr) {
    RULK_WAN("HbaseThrift::check_keys | family is NULL.");
    return -1;
  }
  if (qualifier == nullptr) {
    RULK_WAN("HbaseThrift::check_keys | qualifer is NULL.");
    return -1;
  }
  RULK_DBG(
      "HbaseThrift::check_keys | hbase keys, table: %s, row key: %s, family: %s, "
      "qualifier: %s",
      table, row, family, qualifier);
  return 0;
}

int HbaseThrift::check_data(const void* data, int size) {
  RULK_TRACE("HbaseThrift::check_data");
  if (data == nullptr) {
    RULK_WAN("HbaseThrift::check_data | buffer is NULL.");
    return -1;
  }
  if (size <= 0) {
    RULK_WAN("HbaseThrift::check_data | length is less than or equal zero.");
    return -1;
  }
  return 0;
}

void HbaseThrift::set_timeout(int ms) {
  conn_timeout_.store(500);
  send_timeout_.store(AtLeastOne(ms / 2));
  recv_timeout_.store(AtLeastOne(ms / 2));
}

int HbaseThrift::handle(HCall& call) {
  RULK_TRACE("HbaseThrift::handle");
  const std::string group = call.find_param("user.group").value_or("default");
  std::shared_ptr<LoadBalance> lb;
  std::shared_ptr<TConnectionPool> pool;
  std::string name = group;
  {
    std::shared_lock lk(mu_);
    pool = pool_;
    if (group == "vip") {
      lb = vip_lb_;
    } else {
      if (group != "default") {
        RULK_WAN("HbaseThrift::handle | unknown endpoints group");
        name = "default";
      }
      lb = default_lb_;
    }
  }
  if (!lb) {
    RULK_ERR("HbaseThrift::handle | %s lbs null", name.c_str());
    return RULK_NO_BALANCER;
  }
  std::shared_ptr<Endpoint> ep = lb->get_endpoint();
  if (!ep || !ep->usable) {
    RULK_ERR("HbaseThrift::handle | invalid endpoint.");
    return RULK_NO_ENDPOINT;
  }
  TConnectionPool& conns = *pool;
  std::shared_ptr<TConnection> conn = conns.get_conn(ep->host, ep->port);
  if (!conn) {
    lb->report(ep, RULK_NO_BALANCER);
    RULK_ERR("HbaseThrift::handle | get a null connection");
    return RULK_NO_BALANCER;
  }
  call.set_connection(conn);
  int ct = conn_timeout_.load(), st = send_timeout_.load(), rt = recv_timeout_.load();
  // A budget bounds the whole call: the open, the request and the reply together.
  const std::optional<int> budget = call.budget_ms();
  // A time-out within a caller's budget shorter than the library's own receive time-out is the
  // caller's haste, not the gateway's failure. The time a queued read has left is no such
  // budget: a queue grows behind slow gateways, whose time-outs count against them.
  const std::optional<int> callers = call.callers_budget_ms();
  const bool short_budget = callers && *callers < rt;
  if (budget) {
    ct = std::min(ct, *budget);
    st = std::min(st, *budget);
    rt = std::min(rt, *budget);
    conn->set_call_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(*budget));
  } else {
    conn->set_call_deadline(std::chrono::steady_clock::time_point::max());
  }
  RULK_DBG("reset_timeout | set connect timeout: %d, send timeout: %d, recv timeout: %d.", ct, st,
           rt);
  conn->set_timeouts(ct, st, rt);
  const auto opening = std::chrono::steady_clock::now();
  const int64_t began = SteadyMs(opening);
  // A pooled connection handed out while it owes an earlier call's reply has that reply
  // arriving: the gateway answered.
  if (conn->owes_reply()) ep->signs.answered();
  const bool was_open = conn->is_open();
  if (conn->open() != 0) {
    RULK_ERR("HbaseThrift::handle | open connection to server: %s:%d failed", ep->host.c_str(),
             ep->port);
    // A connect that ran out of the caller's budget, shorter than the connect time-out, is
    // the caller's haste unless the gateway has been silent too long (GatewaySigns); a refused
    // or reset one (well within it) sets the gateway aside.
    const auto now = std::chrono::steady_clock::now();
    const bool callers_connect_time_out = callers && *callers < conn_timeout_.load() &&
                                          now - opening >= std::chrono::milliseconds(ct);
    if (!callers_connect_time_out || Silent(*ep, began, SteadyMs(now), true)) {
      lb->report(ep, static_cast<unsigned>(RULK_NO_BALANCER));
    }
    call.set_connection(nullptr);
    conns.release_conn(std::move(conn), RULK_NOT_OPEN);
    return RULK_NOT_OPEN;
  }
  if (!was_open) ep->signs.connected();
  RULK_DBG("HbaseThrift::handle | get connection to server: %s:%d", ep->host.c_str(), ep->port);
  int status = RULK_RPC_FAILED;
  switch (call.type()) {
    case PUT:
      status = hbase_put(call);
      break;
    case LENGTH:
    case EXISTS:
      call.set_type(GET);
      status = hbase_get(call);
      break;
    case GET:
      status = hbase_get(call);
      break;
    case DELETE:
      status = hbase_delete(call);
      break;
    case MODIFY_TIME:
      status = get_timestamp(call);
      break;
    default:
      break;
  }
  // A missing cell is a normal answer of a healthy gateway over a sound connection.
  const int health = status == RULK_NOT_FOUND ? 0 : status;
  const bool callers_time_out = status == RULK_TIMED_OUT && short_budget;
  int keep = health;
  bool reply_begun = false;
  if (status == RULK_TIMED_OUT) {
    reply_begun = conn->reply_begun();
    // The caller's own time-out leaves a connection whose request went out whole and whose
    // reply has not begun: it serves on (the late reply is dropped by the next call). Any other
    // time-out closes it.
    if (callers_time_out && conn->keep_after_time_out()) {
      keep = 0;
    } else {
      conn->close();
    }
  }
  if (health == 0 || reply_begun) ep->signs.answered();
  if (!callers_time_out) {
    lb->report(ep, static_cast<unsigned>(health));
  } else if (!reply_begun &&
             Silent(*ep, began, SteadyMs(std::chrono::steady_clock::now()), false)) {
    lb->report(ep, static_cast<unsigned>(status));
  }
  call.set_connection(nullptr);
  conns.release_conn(std::move(conn), keep);  // a closed connection is dropped
  return status;
}

bool HbaseThrift::Silent(Endpoint& ep, int64_t began, int64_t now, bool connecting) const {
  const int connect_ms = conn_timeout_.load(), recv_ms = recv_timeout_.load();
  if (!ep.signs.missed(began, now, connecting, connect_ms, recv_ms)) return false;
  // A group of one hung gateway hands it out to every call: one line, then a count every 10 s.
  const std::int64_t left = silent_log_.Admit(ep.name, std::chrono::steady_clock::now());
  if (left >= 0) {
    const std::string more =
        left > 0 ? " (" + std::to_string(left) + " more like it not logged)" : std::string();
    RULK_WAN(
        "HbaseThrift::handle | %s:%d sent nothing to calls that ran out their budgets (%s), "
        "beyond the library's time-out of %d ms: set aside.%s",
        ep.host.c_str(), ep.port, connecting ? "connects" : "replies",
        connecting ? connect_ms : recv_ms, more.c_str());
  }
  return true;
}

int HbaseThrift::handle_async(std::shared_ptr<HCall> call) {
  RULK_TRACE("HbaseThrift::handle_async");
  switch (call->type()) {
    case GET_ASYNC:
      call->set_type(GET);
      break;
    case DELETE_ASYNC:
      call->set_type(DELETE);
      break;
    case PUT_ASYNC:
      call->set_type(PUT);
      break;
    default:
      break;
  }
  return Singleton<AsyncCache>::instance().put(std::move(call));
}

int HbaseThrift::hbase_get(HCall& call) {
  RULK_TRACE("HbaseThrift::hbase_get");
  TConnection& conn = *call.connection();
  std::vector<ht::TRowResult> rows;
  conn.set_list_limit(1);  // one row key and one column: one row, one cell
  const int status = Rpc("HbaseThrift::hbase_get", conn, [&] {
    RULK_PERF("getRowWithColumns");
    conn.client().getRowWithColumns(rows, call.table(), call.row(), {call.column()},
                                    Attributes(call));
  });
  if (status != 0) {
    RULK_WAN("HbaseThrift::hbase_get | get data from hbase failed.");
    return status;
  }
  // Only the asked column's cell counts: a row that carries another column has not this one.
  const auto cell = rows.empty() ? nullptr : AskedCell(rows[0], call);
  if (cell == nullptr) {
    RULK_WAN("HbaseThrift::thrift_get | file not found, row: %s, column: %s. ", call.row().c_str(),
             call.column().c_str());
    return RULK_NOT_FOUND;
  }
  call.set_data(std::move(cell->value));
  RULK_DBG("HbaseThrift::hbase_get | get data from hbase success, data size: %d, md5: %s.",
           call.length(), call.md5().c_str());
  return 0;
}

int HbaseThrift::hbase_put(HCall& call) {
  RULK_TRACE("HbaseThrift::hbase_put");
  TConnection& conn = *call.connection();
  ht::Mutation m;
  m.isDelete = false;
  m.column = call.column();
  m.value.assign(call.data() == nullptr ? "" : call.data(),
                 static_cast<std::size_t>(call.length()));
  m.writeToWAL = true;
  conn.set_list_limit(0);  // the reply carries no list
  const int status = Rpc("HbaseThrift::hbase_put", conn, [&] {
    RULK_PERF("mutateRow");
    conn.client().mutateRow(call.table(), call.row(), {m}, Attributes(call));
  });
  if (status == 0) {
    RULK_DBG("HbaseThrift::hbase_put | put data to hbase success, data size: %d, md5: %s.",
             call.length(), call.md5().c_str());
  }
  return status;
}

int HbaseThrift::hbase_delete(HCall& call) {
  RULK_TRACE("HbaseThrift::hbase_delete");
  TConnection& conn = *call.connection();
  ht::Mutation m;
  m.isDelete = true;
  m.column = call.column();
  m.writeToWAL = true;
  conn.set_list_limit(0);
  return Rpc("HbaseThrift::hbase_delete", conn, [&] {
    RULK_PERF("mutateRow");
    conn.client().mutateRow(call.table(), call.row(), {m}, Attributes(call));
  });
}

int HbaseThrift::get_timestamp(HCall& call) {
  TConnection& conn = *call.connection();
  std::vector<ht::TRowResult> rows;
  conn.set_list_limit(1);
  const int status = Rpc("HbaseThrift::get_timestamp", conn, [&] {
    RULK_PERF("getRowWithColumns");
    conn.client().getRowWithColumns(rows, call.table(), call.row(), {call.column()},
                                    Attributes(call));
  });
  if (status != 0) {
    RULK_WAN("HbaseThrift::get_timestamp | get data from hbase failed, ret = %d.", status);
    return status;
  }
  const auto cell = rows.empty() ? nullptr : AskedCell(rows[0], call);
  if (cell == nullptr) {
    RULK_WAN("HbaseThrift::get_timestamp | data not found");
    return RULK_NOT_FOUND;
  }
  call.set_timestamp(cell->timestamp);
  return 0;
}

}  // namespace halcor::rulk
