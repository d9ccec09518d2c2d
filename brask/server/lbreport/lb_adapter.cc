#include "brask/server/lbreport/lb_adapter.h"

#include <nlohmann/json.hpp>

#include "pelkin/utils/httputil.h"

namespace brask::server {

namespace lbc = engine_lb::lb_client;
using base::Sprintf;
using base::Status;

LbAdapterCfgOpt WithLbAdapterSvc(std::string v) {
  return [v](LbAdapter& a) { a.svc = v; };
}
LbAdapterCfgOpt WithLbAdapterStrategy(int v) {
  return [v](LbAdapter& a) { a.lbStrategy = v; };
}
LbAdapterCfgOpt WithLbAdapterZkList(std::vector<std::string> v) {
  return [v](LbAdapter& a) { a.zkList = v; };
}
LbAdapterCfgOpt WithLbAdapterRoot(std::string v) {
  return [v](LbAdapter& a) { a.root = v; };
}
LbAdapterCfgOpt WithLbAdapterRouterType(std::string v) {
  return [v](LbAdapter& a) { a.routerType = v; };
}
LbAdapterCfgOpt WithLbAdapterSubRouterTypes(std::vector<std::string> v) {
  return [v](LbAdapter& a) { a.subRouterTypes = v; };
}
LbAdapterCfgOpt WithLbAdapterSRedisHost(std::string v) {
  return [v](LbAdapter& a) { a.redisHost = v; };
}
LbAdapterCfgOpt WithLbAdapterSRedisPasswd(std::string v) {
  return [v](LbAdapter& a) { a.redisPasswd = v; };
}
LbAdapterCfgOpt WithLbAdapterMaxActive(int v) {
  return [v](LbAdapter& a) { a.maxActive = v; };
}
LbAdapterCfgOpt WithLbAdapterMaxIdle(int v) {
  return [v](LbAdapter& a) { a.maxIdle = v; };
}
LbAdapterCfgOpt WithLbAdapterDb(int v) {
  return [v](LbAdapter& a) { a.db = v; };
}
LbAdapterCfgOpt WithLbAdapterIdleTimeOut(std::chrono::nanoseconds v) {
  return [v](LbAdapter& a) { a.idleTimeOut = v; };
}

Status LbAdapter::Init(const std::vector<LbAdapterCfgOpt>& opts) {
  if (!able()) return Status();
  for (const auto& f : opts) f(*this);
  if (!lc) {
    auto client = std::make_shared<lbc::LbClient>();
    client->SetStop(stop_);
    lc = std::move(client);
  }
  Status st =
      lc->Init({lbc::WithLbStrategy(lbStrategy), lbc::WithZkList(zkList), lbc::WithRoot(root),
                lbc::WithRouterType(routerType), lbc::WithSubRouterTypes(subRouterTypes),
                lbc::WithRedisHost(redisHost), lbc::WithRedisPassword(redisPasswd),
                lbc::WithRedisDb(db), lbc::WithRedisMaxActive(maxActive),
                lbc::WithRedisMaxIdle(maxIdle), lbc::WithRedisIdleTimeOut(idleTimeOut)});
  if (!st.ok()) return Status(Sprintf("LbAdapter.Init fail InitErr:%v", st));
  return Status();
}

Status LbAdapter::Login(const std::string&, int32_t totalInst, int32_t idleInst, int32_t bestInst,
                        const std::map<std::string, std::string>& param) {
  if (!able()) return Status();
  auto p = param;
  if (auto it = p.find("bc"); it != p.end()) it->second = MaskBcJson(it->second);
  Status st = lc->Login(svc, totalInst, idleInst, bestInst, p);
  if (!st.ok()) return Status(Sprintf("LbAdapter.Login fail LoginErr:%v", st));
  return Status();
}

Status LbAdapter::Update(int32_t totalInst, int32_t idleInst, int32_t bestInst) {
  if (!able()) return Status();
  Status st = lc->Upadate(totalInst, idleInst, bestInst);
  if (!st.ok()) return Status(Sprintf("LbAdapter.update fail UpdateErr:%v", st));
  return Status();
}

Status LbAdapter::LoginOut() {
  if (!able()) return Status();
  Status st = lc->LoginOut();
  if (!st.ok()) return Status(Sprintf("LbAdapter.LoginOut fail LoginOutErr:%v", st));
  return Status();
}

base::Record LbAdapter::Describe() const {
  base::Record r;
  const std::string pw = redisPasswd.empty() ? "" : "***";
  r.fields = {{"svc", svc},
              {"lbStrategy", std::to_string(lbStrategy)},
              {"zkList", base::V(zkList)},
              {"root", root},
              {"routerType", routerType},
              {"subRouterTypes", base::V(subRouterTypes)},
              {"redisHost", redisHost},
              {"redisPasswd", pw},
              {"maxActive", std::to_string(maxActive)},
              {"maxIdle", std::to_string(maxIdle)},
              {"db", std::to_string(db)},
              {"idleTimeOut", base::V(idleTimeOut)},
              {"able", std::to_string(able_)},
              {"lc", lc ? "LbClient" : "<nil>"}};
  return r;
}

base::Result<std::vector<std::string>> interface2stringslice(const toml::node* raw) {
  const toml::array* arr = raw ? raw->as_array() : nullptr;
  if (!arr) {
    std::string text = "<nil>";
    if (raw) {
      if (auto s = raw->value<std::string>())
        text = *s;
      else if (auto i = raw->value<int64_t>())
        text = std::to_string(*i);
      else
        text = "value";
    }
    return Status("can't convert " + text + " to a list");
  }
  std::vector<std::string> out;
  for (const auto& e : *arr) {
    if (auto s = e.value_exact<std::string>()) {
      out.push_back(*s);
      continue;
    }
    std::string text;
    if (auto i = e.value_exact<int64_t>())
      text = std::to_string(*i);
    else if (auto d = e.value_exact<double>())
      text = base::V(*d);
    else if (auto b = e.value_exact<bool>())
      text = *b ? "true" : "false";
    else
      text = "[...]";
    return Status("can't convert " + text + " to string");
  }
  return out;
}

std::string MaskBcJson(const std::string& bc) {
  auto j = nlohmann::json::parse(bc, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return bc;
  auto text = [&](const char* k) {
    auto f = j.find(k);
    return f != j.end() && f->is_string() ? f->get<std::string>() : std::string();
  };
  const std::string def = text("CfgDefault");
  const std::string url = text("CompanionUrl");
  const std::string masked_url = pelkin::utils::httputil::MaskUrlPassword(url);
  if (def.empty() && masked_url == url) return bc;
  ReportIdentity id;
  id.cfg_mode = j.value("CfgMode", 0);
  id.cfg_name = text("CfgName");
  id.cfg_default = def.empty() ? def : "***(" + std::to_string(def.size()) + " bytes)";
  id.project = text("Project");
  id.group = text("Group");
  id.service = text("Service");
  id.version = text("Version");
  id.companion_url = masked_url;
  return id.BcJson();
}

}  // namespace brask::server
