/*
 * Turns a TOML text into an immutable snapshot and answers typed lookups by section and key, with
 * a second table of defaults behind it. NewCfg picks the source by mode: local files go through
 * Create and Load, while centre mode first makes sure the option holds a discovery manager. A
 * getter runs a stage function on the snapshot and, if that fails, on the defaults. Load, pushes
 * and SetAsObject replace the snapshot under write_mu_ and swap the pointer under snap_mu_, in
 * that order; readers take snap_mu_ alone.
 */
#include "brask/utils/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/format.h"
#include "brask/utils/find_manger.h"

namespace brask::utils {
namespace {

const char kNotFound[] = "can't find secet&key";
const char kInvalidType[] = "invalied type";
const char kModeNotSupport[] = "NewCfg | CfgMode Not Support";
const char kGenModeNotSupport[] = "GenNewCfg | CfgMode Not Support";

// Reports a lookup that had no table to search, as in "invalied Configure in read svc=>missing".
// GetInt64 also puts it in place of its last stage's error.
base::Status InvalidConfigure(std::string_view s, std::string_view k) {
  return base::Status(base::Sprintf("%v in read %v=>%v", "invalied Configure", s, k));
}

class NativeCfg final : public CfgReader {
 public:
  base::Result<std::string> Read(const std::string& name) override {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      // errno is copied before the string work below can change it. Zero is reported as ENOENT,
      // and the first letter is lowered to give texts such as "open x.toml: no such file or
      // directory".
      int err = errno;
      std::string why = std::strerror(err ? err : ENOENT);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(why[0]));
      return base::Status("open " + name + ": " + why);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return base::Status("read " + name + ": input/output error");
    return ss.str();
  }
};

class BytesReader final : public CfgReader {
 public:
  explicit BytesReader(std::string data) : cfg_data_(std::move(data)) {}
  base::Result<std::string> Read(const std::string&) override { return cfg_data_; }

 private:
  const std::string cfg_data_;
};

// Parses a TOML text; the decoder's error text on failure. An empty text is an empty table.
base::Result<toml::table> ParseToml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return base::Status(base::Sprintf("toml: line %d column %d: %s", src.begin.line,
                                      src.begin.column, e.description()));
  } catch (const std::exception& e) {
    return base::Status(std::string("toml: ") + e.what());
  }
}

// Shortest round-trip scientific form with a capital E: 5E-01, 1E+02, 1.5E+00.
std::string Scientific(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double needs at most 24 characters, as in -1.7976931348623157e+308, so
  // the conversion can't run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  for (char& c : out)
    if (c == 'e') c = 'E';
  return out;
}

// Locates s.k in a table: the stage error, or the node.
base::Result<const toml::node*> Locate(const toml::table* t, std::string_view s,
                                       std::string_view k) {
  // A null table means that nothing is loaded or that there are no defaults. As the defaults stage
  // runs last, this is the error a caller without defaults gets for a failed lookup.
  if (t == nullptr) return InvalidConfigure(s, k);
  const toml::node* sec = t->get(s);
  if (sec == nullptr) return base::Status(kNotFound);
  const toml::table* st = sec->as_table();
  if (st == nullptr) return base::Status(kInvalidType);
  const toml::node* v = st->get(k);
  if (v == nullptr) return base::Status(kNotFound);
  return v;
}

// Numbers are accepted besides strings: port = 8080 gives "8080" and half = 0.5 gives "5E-01".
// Other kinds are refused, which sends GetString on to the defaults.
base::Result<std::string> StringStage(const toml::table* t, std::string_view s,
                                      std::string_view k) {
  auto n = Locate(t, s, k);
  if (!n.ok()) return n.status();
  const toml::node* v = *n;
  if (auto x = v->as_string()) return std::string(x->get());
  if (auto x = v->as_integer()) return std::to_string(x->get());
  if (auto x = v->as_floating_point()) return Scientific(x->get());
  return base::Status(kInvalidType);
}

// Converts a decimal string with an optional sign. Everything after the sign has to be digits, so
// "4x", "" and "-" are invalid syntax, while "99999999999999999999" passes that check and fails as
// out of range.
base::Result<int64_t> ParseInt(const std::string& text) {
  int64_t out = 0;
  std::string_view sv = text;
  std::string_view digits = sv;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (ok) {
    // from_chars accepts a leading minus but not a plus, so "+5" is passed on as "5" and "-17"
    // unchanged. Reading sv[0] is fine because ok implies at least one digit.
    std::string_view parse = sv[0] == '+' ? sv.substr(1) : sv;
    auto res = std::from_chars(parse.data(), parse.data() + parse.size(), out, 10);
    if (res.ec == std::errc::result_out_of_range)
      return base::Status("parsing " + base::Quote(text) + ": value out of range");
    if (res.ec == std::errc() && res.ptr == parse.data() + parse.size()) return out;
  }
  return base::Status("parsing " + base::Quote(text) + ": invalid syntax");
}

base::Result<int64_t> IntStage(const toml::table* t, std::string_view s, std::string_view k) {
  auto n = Locate(t, s, k);
  if (!n.ok()) return n.status();
  const toml::node* v = *n;
  if (auto x = v->as_integer()) return x->get();
  if (auto x = v->as_string()) return ParseInt(x->get());
  return base::Status(kInvalidType);
}

base::Result<bool> BoolStage(const toml::table* t, std::string_view s, std::string_view k) {
  auto n = Locate(t, s, k);
  if (!n.ok()) return n.status();
  if (auto x = (*n)->as_boolean()) return x->get();
  return base::Status(kInvalidType);
}

}  // namespace

std::string CfgModeString(int mode) {
  switch (mode) {
    case kCfgNative:
      return "Native";
    case kCfgCentre:
      return "Centre";
    case kCfgCustom:
      return "Custom";
    default:
      return "Invalid-CfgMode";
  }
}

void CfgOption::SetDef(bool cache_service_v, bool cache_config_v, std::string cache_path_v,
                       std::string uuid_v) {
  cache_service = cache_service_v;
  cache_config = cache_config_v;
  cache_path = std::move(cache_path_v);
  uuid = std::move(uuid_v);
}

std::string CfgOption::String() const {
  return base::Sprintf("name:%v,def:%v,prj:%v,group:%v,srv:%v,ver:%v,url:%v,mode:%v", name, def,
                       prj, group, srv, ver, url, CfgModeString(mode));
}

// This and the following option functions return a closure that owns its value. Applying it copies
// the value instead of moving it, so one CfgOpt can fill several records.
CfgOpt WithCfgCacheService(bool v) {
  return [v](CfgOption& o) { o.cache_service = v; };
}
CfgOpt WithCfgCacheConfig(bool v) {
  return [v](CfgOption& o) { o.cache_config = v; };
}
CfgOpt WithCfgCachePath(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.cache_path = v; };
}
CfgOpt WithCfgName(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.name = v; };
}
CfgOpt WithCfgDefault(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.def = v; };
}
CfgOpt WithCfgPrj(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.prj = v; };
}
CfgOpt WithCfgGroup(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.group = v; };
}
CfgOpt WithCfgService(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.srv = v; };
}
CfgOpt WithCfgSvcIp(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.svc_ip = v; };
}
CfgOpt WithCfgSvcPort(int32_t v) {
  return [v](CfgOption& o) { o.svc_port = v; };
}
CfgOpt WithCfgVersion(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.ver = v; };
}
CfgOpt WithCfgURL(std::string v) {
  return [v = std::move(v)](CfgOption& o) { o.url = v; };
}
CfgOpt WithCfgCB(std::function<bool(Configure&)> cb) {
  return [cb = std::move(cb)](CfgOption& o) { o.cb = cb; };
}
CfgOpt WithCfgReader(std::shared_ptr<FindManger> fm) {
  return [fm = std::move(fm)](CfgOption& o) { o.fm = fm; };
}
CfgOpt WithCfgLog(std::shared_ptr<Logger> log) {
  return [log = std::move(log)](CfgOption& o) { o.log = log; };
}
CfgOpt WithCfgTick(std::chrono::nanoseconds v) {
  return [v](CfgOption& o) { o.tick = v; };
}
CfgOpt WithCfgSessionTimeOut(std::chrono::nanoseconds v) {
  return [v](CfgOption& o) { o.stmout = v; };
}

std::shared_ptr<CfgOption> NewCfgOption(std::initializer_list<CfgOpt> opts) {
  auto opt = std::make_shared<CfgOption>();
  // Later options win: two WithCfgName calls leave the second name. An empty function is skipped,
  // since calling it would throw std::bad_function_call.
  for (const auto& o : opts)
    if (o) o(*opt);
  return opt;
}

const base::Status& ECFGNOTFOUND() {
  static const base::Status s("File not found");
  return s;
}
const base::Status& ECFGINVALREADER() {
  static const base::Status s("Invaled cfg reader");
  return s;
}

base::Result<std::shared_ptr<Configure>> NewCfg(int mode, std::shared_ptr<CfgOption> opt) {
  if (!opt) opt = std::make_shared<CfgOption>();
  // Written before the mode is checked, so a refused mode also stays in the caller's record.
  // GenNewCfg later compares this field.
  opt->mode = mode;
  switch (mode) {
    case kCfgNative:
    case kCfgCustom:
      return NewNative(std::move(opt));
    case kCfgCentre: {
      if (!opt->fm) {
        auto fm = NewPelkin(*opt);
        if (!fm.ok()) return fm.status();
        opt->fm = *fm;
      }
      return NewCentreWithPelkin(std::move(opt));
    }
    default:
      return base::Status(kModeNotSupport);
  }
}

base::Result<std::shared_ptr<Configure>> NewCfg(int mode, std::initializer_list<CfgOpt> opts) {
  return NewCfg(mode, NewCfgOption(opts));
}

base::Result<std::shared_ptr<Configure>> NewNative(std::shared_ptr<CfgOption> opt) {
  if (!opt) opt = std::make_shared<CfgOption>();
  auto c = Configure::Create(std::move(opt), std::make_shared<NativeCfg>());
  base::Status st = c->Load();
  if (!st.ok()) return st;
  return c;
}

base::Result<std::shared_ptr<Configure>> newBytesReader(std::string text) {
  auto c = Configure::Create(std::make_shared<CfgOption>(),
                             std::make_shared<BytesReader>(std::move(text)));
  base::Status st = c->Load();
  if (!st.ok()) return st;
  return c;
}

Configure::Configure(std::shared_ptr<CfgOption> opt, std::shared_ptr<CfgReader> reader)
    : opt_(std::move(opt)), r_(std::move(reader)) {
  // An empty text would parse to an empty table, and failed lookups would then report a missing
  // key. Skipping it leaves dv_ null, which Locate answers with its own error. Defaults that don't
  // parse end the same way.
  if (!opt_->def.empty()) {
    auto d = ParseToml(opt_->def);
    if (d.ok()) dv_ = std::make_shared<const toml::table>(std::move(*d));
  }
}

std::shared_ptr<Configure> Configure::Create(std::shared_ptr<CfgOption> opt,
                                             std::shared_ptr<CfgReader> reader) {
  if (!opt) opt = std::make_shared<CfgOption>();
  return std::shared_ptr<Configure>(new Configure(std::move(opt), std::move(reader)));
}

// Reading and parsing happen before write_mu_ is taken, so a slow file doesn't hold up a push. The
// check and the publication share one lock hold; otherwise a push landing between them would be
// overwritten by older text. A bad text returns an error even when a pushed snapshot is already in
// place.
base::Status Configure::Load() {
  if (!r_) return ECFGINVALREADER();
  auto text = r_->Read(opt_->name);
  if (!text.ok()) return text.status();
  auto t = ParseToml(*text);
  if (!t.ok()) return t.status();
  std::lock_guard lk(write_mu_);
  // A push published meanwhile is newer than the text read at the subscription.
  if (!snapshot())
    Publish(std::make_shared<const Snapshot>(Snapshot{std::move(*text), std::move(*t)}));
  return base::Status();
}

// The file stage's error is dropped and the defaults stage decides the outcome. The local snap
// keeps the table alive during the lookup even if a push replaces it meanwhile.
base::Result<std::string> Configure::GetString(std::string_view s, std::string_view k) const {
  auto snap = snapshot();
  auto r = StringStage(snap ? &snap->table : nullptr, s, k);
  if (r.ok()) return r;
  return StringStage(dv_.get(), s, k);
}

// The fallback also covers failed conversions: badnum = "4x" in the file with badnum = 7 in the
// defaults gives 7.
base::Result<int64_t> Configure::GetInt(std::string_view s, std::string_view k) const {
  auto snap = snapshot();
  auto r = IntStage(snap ? &snap->table : nullptr, s, k);
  if (r.ok()) return r;
  return IntStage(dv_.get(), s, k);
}

base::Result<int64_t> Configure::GetInt64(std::string_view s, std::string_view k) const {
  auto snap = snapshot();
  auto r = IntStage(snap ? &snap->table : nullptr, s, k);
  if (r.ok()) return r;
  r = IntStage(dv_.get(), s, k);
  if (r.ok()) return r;
  // Only the error differs from GetInt: whatever the defaults stage reported, such as a missing
  // key or an overflow, is replaced by this text.
  return InvalidConfigure(s, k);
}

base::Result<bool> Configure::GetBool(std::string_view s, std::string_view k) const {
  auto snap = snapshot();
  auto r = BoolStage(snap ? &snap->table : nullptr, s, k);
  if (r.ok()) return r;
  return BoolStage(dv_.get(), s, k);
}

std::shared_ptr<const toml::node> Configure::GetAsObject(std::string_view s,
                                                         std::string_view k) const {
  auto find = [&](const toml::table* t) -> const toml::node* {
    if (!t) return nullptr;
    const toml::node* sec = t->get(s);
    const toml::table* st = sec ? sec->as_table() : nullptr;
    return st ? st->get(k) : nullptr;
  };
  auto snap = snapshot();
  if (snap) {
    // This shared_ptr constructor points at the node but shares ownership of the whole snapshot,
    // so the node stays valid after later pushes.
    if (const toml::node* n = find(&snap->table)) return std::shared_ptr<const toml::node>(snap, n);
  }
  if (const toml::node* n = find(dv_.get())) return std::shared_ptr<const toml::node>(dv_, n);
  return nullptr;
}

// The two sources aren't merged: if the file has a section of this name, keys found only in the
// defaults are absent from the result, whereas GetString falls back key by key.
std::shared_ptr<const toml::node> Configure::GetSection(std::string_view s) const {
  auto snap = snapshot();
  if (snap) {
    if (const toml::node* n = snap->table.get(s)) return std::shared_ptr<const toml::node>(snap, n);
  }
  if (dv_) {
    if (const toml::node* n = dv_->get(s)) return std::shared_ptr<const toml::node>(dv_, n);
  }
  return nullptr;
}

namespace {
// A list of tables such as [[servers]] is listed as a section, although the typed getters can't
// read from it because Locate wants a plain table. Inline tables count too.
bool IsSection(const toml::node& n) {
  if (n.is_table()) return true;
  if (const toml::array* a = n.as_array()) return a->is_array_of_tables();
  return false;
}
}  // namespace

std::vector<std::string> Configure::GetSecs() const {
  std::vector<std::string> out;
  auto snap = snapshot();
  if (!snap) return out;
  for (const auto& [key, node] : snap->table)
    if (IsSection(node)) out.emplace_back(key.str());
  return out;
}

toml::table Configure::GetTopSecs() const {
  toml::table out;
  auto snap = snapshot();
  if (!snap) return out;
  for (const auto& [key, node] : snap->table)
    if (!IsSection(node)) out.insert(key, node);
  return out;
}

// Holding write_mu_ from reading the snapshot to publishing the copy keeps a concurrent push or
// edit from being lost. Only the file table is searched, so a key known just from the defaults
// isn't found. The raw text is carried over unchanged.
base::Status Configure::SetAsObjectImpl(std::string_view s, std::string_view k,
                                        const std::function<void(toml::table&)>& set) {
  std::lock_guard lk(write_mu_);
  auto snap = snapshot();
  if (!snap) return InvalidConfigure(s, k);
  const toml::node* sec = snap->table.get(s);
  if (sec == nullptr || !sec->is_table()) return base::Status(kInvalidType);
  if (sec->as_table()->get(k) == nullptr) return base::Status(kNotFound);
  auto next = std::make_shared<Snapshot>(*snap);  // copy-on-write: published tables never change
  set(*next->table.get(s)->as_table());
  Publish(std::move(next));
  return base::Status();
}

std::shared_ptr<const Configure::Snapshot> Configure::snapshot() const {
  std::lock_guard lk(snap_mu_);
  return snap_;
}

// Callers hold write_mu_, so replacements come one after another. Freeing a large table under
// snap_mu_ would make readers wait, hence the swap into a local.
void Configure::Publish(std::shared_ptr<const Snapshot> next) {
  std::shared_ptr<const Snapshot> old;
  {
    std::lock_guard lk(snap_mu_);
    old = std::exchange(snap_, std::move(next));
  }
  // `old` is released here, outside the lock.
}

std::string Configure::GetRawCfg() const {
  auto snap = snapshot();
  return snap ? snap->raw : std::string();
}

std::string Configure::GetSvcPort() const {
  if (opt_->svc_port == 0) return opt_->uuid;
  return std::to_string(opt_->svc_port);
}

base::Result<std::shared_ptr<Configure>> Configure::GenNewCfg(
    std::shared_ptr<CfgOption> opt) const {
  if (!opt) return base::Status(kGenModeNotSupport);
  // Identity comes first: two native options with equal prj, group and ver pass here and are
  // refused by the next check with the other text. srv isn't compared.
  if (opt->prj != opt_->prj || opt->group != opt_->group || opt->ver != opt_->ver ||
      opt->mode != opt_->mode)
    return base::Status(kGenModeNotSupport);
  if (opt->mode != kCfgCentre) return base::Status(kModeNotSupport);
  // Unlike NewCfg, this path creates no manager; the option goes on with the fm it holds. A copy
  // of Option() carries the existing manager along.
  return NewCentreWithPelkin(std::move(opt));
}

bool Configure::OnConfigFileChanged(std::string_view pushed) {
  // Validate first, then publish text and table together, so that a bad push changes nothing.
  auto t = ParseToml(pushed);
  if (!t.ok()) return false;
  {
    std::lock_guard lk(write_mu_);
    Publish(std::make_shared<const Snapshot>(Snapshot{std::string(pushed), std::move(*t)}));
  }
  // The callback runs after write_mu_ is released, so it may read the new values or call
  // SetAsObject without a deadlock. Its false becomes the result but doesn't bring the previous
  // snapshot back.
  if (!opt_->cb) return true;
  return opt_->cb(*this);
}

void Configure::OnError(std::string file_name, int err_code, std::string err_msg) {
  std::lock_guard lk(err_mu_);
  err_ = ErrorInfo{std::move(file_name), err_code, std::move(err_msg)};
}

Configure::ErrorInfo Configure::LastError() const {
  std::lock_guard lk(err_mu_);
  return err_;
}

}  // namespace brask::utils
