/*
 * Runs a deployment verification in two stages and ends the process when a stage breaks down.
 * Construction applies the flag overrides, starts the deadline, fetches the verification
 * configuration, and asks the deploy platform whether to verify and whether to do so in the
 * background. The check then posts the service's details with what is left of that deadline and
 * decodes the verdict. Breakdowns go to one rule that picks an exit status from the error, while a
 * verdict with a nonzero code comes back as an error, or ends the process with 100 in the
 * background case.
 */
#include "brask/server/internal/bvt/bvt.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "brask/utils/config.h"
#include "brask/utils/std_logger.h"
#include "pelkin/utils/httputil.h"

namespace brask::server::bvt {
namespace {

using base::Sprintf;
using base::Status;
using json = nlohmann::ordered_json;

constexpr std::size_t kMaxAnswer = 1 << 20;  // answers are read up to 1 MiB, then judged
constexpr char kStatusPath[] = "/dcos/quendar/app/status";
constexpr char kContentType[] = "application/json;charset=utf-8";
constexpr char kDeadline[] = "context deadline exceeded";

utils::LoggerStderr& bvtLogger() {
  // Process-wide: the verification runs once per process and writes to its standard error.
  static auto* l = new utils::LoggerStderr("");  // lives to process end: any task may log
  return *l;
}

// An empty flag means not given, so a flag can replace a field but cannot clear it.
void Override(std::string& field, const std::string& flag) {
  if (!flag.empty()) field = flag;
}

void ApplyFlags(Args& a, const Overrides& f) {
  Override(a.gProject, f.project);
  Override(a.gGroup, f.group);
  Override(a.gService, f.service);
  Override(a.gVersion, f.version);
  Override(a.gCfgFile, f.cfgFile);
  Override(a.gCompanionUrl, f.companionUrl);
  // A timeout of 0 means not given and keeps the caller's value.
  if (f.timeout_ms != 0) a.timeout = std::chrono::milliseconds(f.timeout_ms);
  Override(a.platformAddr, f.platform);
  Override(a.id, f.id);
  Override(a.engIp, f.engIp);
  Override(a.callback, f.cb);
  if (f.async != -1) a.async = f.async != 0;
  Override(a.serviceAddress, f.serviceAddress);
}

// A parsed URL, or the parser's complaint.
struct Url {
  CURLU* h = nullptr;
  // Curl accepts a null handle here, so a failed curl_url() needs no special case.
  ~Url() { curl_url_cleanup(h); }
};

// Returns the URL as curl writes it back, with its query replaced when one is given. Curl does not
// encode the query here, so the caller must escape its parts first. A scheme curl does not support
// still parses; Http refuses it later, as it admits http and https.
base::Result<std::string> ParseUrl(const std::string& text, const char* query) {
  Url u;
  u.h = curl_url();
  if (u.h == nullptr) return Status("out of memory");
  // An empty host (an unset status address) parses; the request then fails.
  CURLUcode rc =
      curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NO_AUTHORITY | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Status(Sprintf("parse %q: %s", text, curl_url_strerror(rc)));
  if (query != nullptr) {
    rc = curl_url_set(u.h, CURLUPART_QUERY, query, 0);
    if (rc != CURLUE_OK) return Status(Sprintf("parse %q: %s", text, curl_url_strerror(rc)));
  }
  char* out = nullptr;
  rc = curl_url_get(u.h, CURLUPART_URL, &out, CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) return Status(Sprintf("parse %q: %s", text, curl_url_strerror(rc)));
  std::string s(out);
  curl_free(out);
  return s;
}

struct Exchange {
  std::string body;
  bool cut = false;  // the answer was longer than kMaxAnswer
};

// Curl's write callback; it may run many times for one answer. The body never grows past
// kMaxAnswer, so the subtraction cannot wrap. With 1,040,000 bytes held and 16,384 arriving, room
// is 8,576: that many are kept and cut is set. Returning 0 makes curl stop with a write error,
// which Http accepts when cut is set.
size_t Collect(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  const size_t room = kMaxAnswer - x->body.size();
  if (len > room) {
    x->body.append(p, room);
    x->cut = true;
    return 0;  // stop reading: the first 1 MiB is judged
  }
  x->body.append(p, len);
  return len;
}

// Why an exchange failed: before an answer (send) or while reading it (read).
struct HttpErr {
  bool read = false;
  std::string text;
};

// One HTTP exchange bounded by limit; the status code is not looked at. Timed-out exchanges
// are described by timeout_text.
base::Result<std::string> Http(const std::string& method, const std::string& url,
                               const std::string& body, std::chrono::milliseconds limit,
                               const std::string& timeout_text, HttpErr& err) {
  // A function-local static runs curl's global setup once, even if the first calls come from
  // several threads.
  static const bool inited = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)inited;
  CURL* c = curl_easy_init();
  if (c == nullptr) return Status("curl_easy_init failed");
  Exchange x;
  curl_slist* headers = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which matters because Check may run this on its
  // own thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Curl reads a timeout of 0 as no limit, so the smallest value passed is 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  if (method == "POST") {
    headers = curl_slist_append(headers, (std::string("Content-Type: ") + kContentType).c_str());
    // An empty Expect header stops curl from asking for a 100-continue reply before it sends the
    // body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // Curl does not copy these bytes, so body must live until the exchange has been performed.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  // A write error caused by the size cap counts as success and yields the first 1 MiB.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.cut)) return x.body;
  err.read = code != 0;  // an answer had begun: its body could not be read
  // The caller picks the timeout words because CheckErr searches for them. Verify passes
  // kDeadline, which leads to status 102; the status query passes other words, so a timeout there
  // before any answer leads to 100.
  const std::string what = rc == CURLE_OPERATION_TIMEDOUT ? timeout_text : curl_easy_strerror(rc);
  err.text = Sprintf("%s %q: %s", method == "POST" ? "Post" : "Get", url, what);
  return Status(err.text);
}

// Lower-case copy, for the answer's member names.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// An integer member as the decoder takes it: a whole number that fits, or null (kept).
bool TakeInt(const json& v, int64_t& out, std::string& err, const std::string& field) {
  if (v.is_null()) return true;
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  // A fraction is quoted with its digits, as in "number 1.5"; a value that is not a number is
  // named by its JSON type.
  err = Sprintf("json: cannot unmarshal %s into Go struct field %s of type int",
                v.is_number() ? "number " + v.dump() : std::string(v.type_name()), field);
  return false;
}

// A null leaves out as it was and counts as success, as in TakeInt.
bool TakeText(const json& v, std::string& out, std::string& err, const std::string& field) {
  if (v.is_null()) return true;
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  err = Sprintf("json: cannot unmarshal %s into Go struct field %s of type string", v.type_name(),
                field);
  return false;
}

// The verification answer: "code", "data" {"ms_id", "msh_id"}, "message", names matched
// without regard to letter case, later members over earlier ones, unknown members ignored.
struct Verdict {
  int64_t Code = 0;
  std::string MsID;
  int64_t MshID = 0;
  std::string Message;
  std::string String() const {  // the record with its field names
    return Sprintf("{Code:%d Data:{MsID:%s MshID:%d} Message:%s}", Code, MsID, MshID, Message);
  }
};

base::Result<Verdict> DecodeVerdict(const std::string& body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const std::exception& e) {
    // The parser reports bad JSON by throwing; it becomes a Status here so that Verify can route
    // it to CheckErr.
    return Status(e.what());
  }
  Verdict v;
  // A null answer gives the default verdict, whose Code of 0 Verify treats as a pass.
  if (j.is_null()) return v;
  if (!j.is_object()) {
    return Status(
        Sprintf("json: cannot unmarshal %s into Go value of type bvt.bvtRst", j.type_name()));
  }
  std::string err;
  // ordered_json walks the members in document order, so with "code":1 followed by "Code":2 the
  // result is 2. A map sorted by name would visit the capitalised one first.
  for (const auto& [k, val] : j.items()) {
    const std::string name = Lower(k);
    if (name == "code" && !TakeInt(val, v.Code, err, "bvtRst.code")) return Status(err);
    if (name == "message" && !TakeText(val, v.Message, err, "bvtRst.message")) return Status(err);
    if (name != "data" || val.is_null()) continue;
    if (!val.is_object()) {
      return Status(
          Sprintf("json: cannot unmarshal %s into Go struct field bvtRst.data of type "
                  "bvt.bvtRstData",
                  val.type_name()));
    }
    for (const auto& [dk, dv] : val.items()) {
      const std::string dn = Lower(dk);
      if (dn == "ms_id" && !TakeText(dv, v.MsID, err, "bvtRst.data.ms_id")) return Status(err);
      if (dn == "msh_id" && !TakeInt(dv, v.MshID, err, "bvtRst.data.msh_id")) return Status(err);
    }
  }
  return v;
}

// Puts the failed step before its cause. CheckErr searches the joined text, so the wording of step
// can decide the exit status.
Status Wrap(const std::string& step, const std::string& cause) {
  return Status(Sprintf("%v;prev err:%v", step, cause));
}

}  // namespace

// A failure handed to the failure rule; `build` marks a request that could not be built.
struct Verifier::Failure {
  Status err;
  bool build = false;
};

void Verifier::Log(const std::string& line) const {
  if (env_.log) {
    env_.log(line);
  } else {
    bvtLogger().Output_(line);
  }
}

// The dump goes to the log, so a password inside the companion URL is masked first.
std::string Verifier::String() const {
  return Sprintf(
      "ready:%v,gAble:%v,gProject:%v,gGroup:%v,gService:%v,gVersion:%v,gCfgFile:%v,"
      "gCompanionUrl:%v,timeout:%v,platformAddr:%v,id:%v,engIp:%v,serviceAddress:%v",
      ready_, gAble_, a_.gProject, a_.gGroup, a_.gService, a_.gVersion, a_.gCfgFile,
      pelkin::utils::httputil::MaskUrlPassword(a_.gCompanionUrl), a_.timeout, a_.platformAddr,
      a_.id, a_.engIp, a_.serviceAddress);
}

// Logs the failure and ends the process with a status chosen by the first match: 101 for a request
// that could not be built, 102 for the deadline, 103 for an unread body, 104 for an undecodable
// verdict, otherwise 100. The order matters: "read body failed" caused by the deadline holds both
// phrases and gives 102.
void Verifier::CheckErr(const std::string& fn, const Failure& f) {
  Log(Sprintf("fn:%v,err:%v\n", fn, f.err));
  Log("failure");
  const std::string& t = f.err.text();
  int status = 100;
  if (f.build) {
    Log(fn);
    status = 101;
  } else if (t.find(kDeadline) != std::string::npos) {
    Log(kDeadline);
    status = 102;
  } else if (t.find("read body failed") != std::string::npos) {
    Log("read body failed");
    status = 103;
  } else if (t.find("analyze bvtRst failed") != std::string::npos) {
    Log("analyze bvtRst failed");
    status = 104;
  }
  // Set before the exit hook runs, because a supplied hook may return; Check then does nothing
  // more.
  ended_ = true;
  env_.exit(status);
}

void Verifier::Construct() {
  // 1-3. Fields (flags applied by NewVerifier), the deadline, the dump.
  deadline_ = env_.clock->Now() + a_.timeout;
  Log(Sprintf("bvtVerifier dump:%s\n", String()));

  // 4. The verification file from the configuration centre. Its text may hold secrets: only
  // its size is written.
  base::Result<std::string> raw = env_.fetch_cfg(a_);
  if (!raw.ok()) return CheckErr("GetRawCfg", {raw.status()});
  Log(Sprintf("cfgFile:%d bytes\n", raw->size()));
  auto cfg = utils::newBytesReader(*raw);
  if (!cfg.ok()) return CheckErr("newBytesReader", {cfg.status()});
  gConfigure_ = *cfg;

  // 5. The global switch.
  auto able = gConfigure_->GetInt("bvt", "able");
  // Verification is off just when the key is read and equals 0; a missing or unreadable key leaves
  // it on.
  gAble_ = !(able.ok() && *able == 0);
  if (!gAble_) {
    Log("global bvt is disable.\n");
    return;
  }

  // 6. The deployment status.
  Log("ready to get DEPLOY_STATUS_API...");
  std::string base = env_.getenv("DEPLOY_STATUS_API");
  // The variable may hold a bare host and port, so a scheme is added when the text does not begin
  // with "http".
  if (base.rfind("http", 0) != 0) base = "http://" + base;
  const std::string query = "idc=" + base::QueryEscape(a_.gGroup) +
                            "&name=" + base::QueryEscape(a_.service) + "&namespace=default";
  auto url = ParseUrl(base + kStatusPath, query.c_str());
  if (!url.ok()) {
    return CheckErr("getDeployStatus",
                    {Wrap(Sprintf("parase %v failed", base), url.status().text())});
  }
  Log(Sprintf("deployStatusApi:%s\n", *url));
  HttpErr herr;
  auto answer = Http("GET", *url, "", env_.status_get_limit,
                     Sprintf("no answer within %v", env_.status_get_limit), herr);
  if (!answer.ok()) {
    // This wording separates the statuses: a body that broke off gives 103, a request that got no
    // answer falls through to 100.
    const std::string step = herr.read ? "read body failed" : Sprintf("get %v failed", *url);
    return CheckErr("getDeployStatus", {Wrap(step, herr.text)});
  }
  Log(Sprintf("deploy platform rst:%v\n", *answer));
  // Parsing without exceptions turns bad JSON into a discarded value. That is logged and treated
  // as a refusal to verify, not as a failure that ends the process.
  json j = json::parse(*answer, nullptr, false);
  bool accept = false;
  if (j.is_discarded() || !j.is_object()) {
    Log("can't unmarshal data");
  } else {
    Log(Sprintf("deploy unpacked:%v\n", j.dump()));
    auto it = j.find("status");
    if (it != j.end() && it->is_number()) {
      // Reading the number as a double lets 2 and 2.0 compare alike. Status 0 accepts a
      // verification that the caller waits for, 2 accepts one in the background, and other numbers
      // reject it. bvtAsync_ decides how Check runs, whereas a_.async is just sent in the request.
      const double s = it->get<double>();
      if (s == 2) bvtAsync_ = true;
      accept = s == 0 || s == 2;
    }
  }
  // 7. The answer remembered.
  if (accept) {
    ready_ = true;
    Log(Sprintf("bvtVerifier ready:%v\n", ready_));
  } else {
    Log("deploy platform reject bvt.\n");
  }
}

// Posts the request and judges the answer. Breakdowns go through CheckErr and return an ok Status,
// so a caller does not report them twice; an error Status means the platform answered with a
// nonzero code.
Status Verifier::Verify() {
  if (!ready_) return Status();
  Log("start bvt...");
  Log("ready to generate getBody func...");
  Log("ready to newRequest...");
  json params = json::object();
  params["eng_ip"] = a_.engIp;
  params["service_address"] = a_.serviceAddress;
  json raw = json::object();
  raw["async"] = a_.async;
  raw["auth_num"] = a_.licMax;
  raw["callback"] = a_.callback;
  raw["id"] = a_.id;
  raw["params"] = params;
  const std::string body = raw.dump();
  Log(Sprintf("about to generate request raw data:%#v", body));
  Log(Sprintf("generate request body successfully,rawData:%v,marshalRst:%v", body, body));

  Log(Sprintf("about new request,target:%v", a_.platformAddr));
  auto url = ParseUrl(a_.platformAddr, nullptr);
  if (!url.ok()) {
    CheckErr("newRequest", {Wrap("new request failed", url.status().text()), true});
    return Status();
  }
  Log("ready to set headers...");
  Log("ready to send request...");
  // The deadline was started in Construct, so time spent there is taken off: with a 3000 ms
  // timeout and 1200 ms already used, 1800 ms remain. The cast drops fractions, so less than 1 ms
  // counts as none.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - env_.clock->Now());
  HttpErr herr;
  base::Result<std::string> answer = Status("");
  if (left.count() <= 0) {
    // Without time left nothing is sent. The text has the form of a timed-out request, so CheckErr
    // gives 102 in both cases.
    herr.text = Sprintf("Post %q: %s", *url, kDeadline);
    answer = Status(herr.text);
  } else {
    answer = Http("POST", *url, body, left, kDeadline, herr);
  }
  if (!answer.ok()) {
    CheckErr("httpDo", {Wrap(herr.read ? "read body failed" : "http.Do failed", herr.text)});
    return Status();
  }
  Log(Sprintf("ready to parse replay body:%s...\n", *answer));
  auto verdict = DecodeVerdict(*answer);
  if (!verdict.ok()) {
    Log(Sprintf("unmarshal failed,body:%v,schema:%v", *answer, Verdict{}.String()));
    CheckErr("analyzeBvtRst",
             {Wrap("analyze bvtRst failed", Sprintf("unmarshal err:%v", verdict.status()))});
    return Status();
  }
  if (verdict->Code != 0) {
    Log(Sprintf("bvtRst.code exception,code:%v", verdict->Code));
    return Status(Sprintf("bvt check fail,rst:%s", verdict->String()));
  }
  return Status();
}

// Runs the verification in place and returns its result, or starts it on a detached thread and
// returns ok at once. In the second case a bad verdict cannot reach the caller, so the thread logs
// it and exits with 100.
Status Verifier::Check() {
  // A failure in Construct has already gone through the exit hook.
  if (ended_) return Status();
  if (!bvtAsync_) return Verify();
  // The task holds the verifier: it may outlive the toolbox that made it.
  std::thread([self = shared_from_this()] {
    Status st = self->Verify();
    // The exchange lets one path claim the ending, so the exit hook is not called here after a
    // failure has already claimed it.
    if (!st.ok() && !self->ended_.exchange(true)) {
      self->Log(Sprintf("bvtCheck: %v", st));
      self->env_.exit(100);
    }
  }).detach();
  return Status();
}

// Builds the verifier with its flags applied and its unset hooks filled in. The clock, environment
// lookup, exit and fetch hooks must be in place before Construct, which may call them all. The
// shared pointer is required too, as Check takes another reference to the object for its thread.
std::shared_ptr<Verifier> NewVerifier(Args args, Env env) {
  ApplyFlags(args, env.flags);
  if (!env.getenv) {
    env.getenv = [](const char* n) {
      const char* v = std::getenv(n);
      return std::string(v == nullptr ? "" : v);
    };
  }
  if (env.clock == nullptr) env.clock = &base::Clock::Real();
  if (!env.exit) {
    env.exit = [](int status) {
      // _exit does not flush stdio buffers, so they are flushed by hand first.
      std::fflush(nullptr);
      _exit(status);  // at once: no closers, no static destructors
    };
  }
  // A verifier must outlive an asynchronous verification task: keep it for the process.
  auto v = std::shared_ptr<Verifier>(new Verifier());
  v->a_ = std::move(args);
  v->env_ = std::move(env);
  if (!v->env_.fetch_cfg) v->env_.fetch_cfg = CentreFetch;
  v->Construct();
  return v;
}

// A null verifier means verification is switched off and counts as a pass. The log hook comes from
// env because there is no verifier to ask.
Status Check(Verifier* v, const Env& env) {
  if (v == nullptr) {
    if (env.log) {
      env.log("bvtVerifierInst is disable,ignore...");
    } else {
      bvtLogger().Output_("bvtVerifierInst is disable,ignore...");
    }
    return Status();
  }
  return v->Check();
}

}  // namespace brask::server::bvt
