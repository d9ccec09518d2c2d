/*
 * Turns the service configuration into one Settings value and keeps the process-wide copy of it.
 * Load works on a local Settings: framework values first, then the configuration sections, then
 * the user configuration, and the environment last so that it overrides the file. Most reads leave
 * the built-in default in place when a key cannot be read, while a bad "fc"/"max", user
 * configuration or environment value ends the load. Construct moves the finished result into the
 * static object that Get returns, then starts the profiling server if it is switched on. That
 * object has no lock, so writes to it belong before other tasks start reading.
 */
#include "vemor/conf/conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>
#include <variant>

#include "base/format.h"
#include "brask/utils/config.h"
#include "vemor/conf/pprof_server.h"
#include "vemor/frame/errors.h"

namespace vemor::conf {
namespace {

using brask::utils::Configure;

// Every piece kept, empty ones too: "" gives one empty piece, "a;" gives "a" and "".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The result has one piece more than there are separators and is never empty. After a trailing
  // separator pos equals the length, which substr still accepts, and that gives the final empty
  // piece.
  for (;;) {
    size_t end = s.find(sep, pos);
    if (end == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Gives nothing when the file cannot be opened or read, but an empty string for an empty file.
// Text gathered before a read error is dropped, so a caller never sees part of a file.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // e.g. a directory
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// ---- typed reads with the default kept on failure ----

void ReadString(const Configure& cfg, std::string_view s, std::string_view k, std::string& dst) {
  // The caller must put the default into dst beforehand. A text that reads well replaces it even
  // when it is empty.
  auto r = cfg.GetString(s, k);
  if (r.ok()) dst = std::move(*r);
}
// A key read without check: the getter's result even when it fails (empty text).
std::string StringNoCheck(const Configure& cfg, std::string_view s, std::string_view k) {
  // Unlike ReadString this does not keep what the setting held: assigning the result clears it
  // when the key cannot be read.
  auto r = cfg.GetString(s, k);
  return r.ok() ? std::move(*r) : std::string();
}
void ReadBool(const Configure& cfg, std::string_view s, std::string_view k, bool& dst) {
  auto r = cfg.GetBool(s, k);
  if (r.ok()) dst = *r;
}
// Values outside the setting's range count as unsuitable: the default is kept.
void ReadInt(const Configure& cfg, std::string_view s, std::string_view k, int& dst) {
  auto r = cfg.GetInt(s, k);
  // The range is checked before the cast, because the getter's value may be wider than int and
  // narrowing would silently change it.
  if (r.ok() && *r >= std::numeric_limits<int>::min() && *r <= std::numeric_limits<int>::max())
    dst = static_cast<int>(*r);
}

// ---- values of the user configuration ----

std::string TypeName(const toml::node& n) {
  std::ostringstream ss;
  ss << n.type();
  return ss.str();
}

// Shortest plain decimal (no exponent) that reads back as the same value.
std::string PlainFloat(double d) {
  // Handled first because to_chars would spell these values "nan" and "inf".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];  // enough for the longest fixed form of a double
  // Without a precision argument to_chars picks the shortest digits that round-trip: 0.5 gives
  // "0.5", and 2.0 gives "2", the same text as the integer 2.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return base::FormatFloat(d);
  return std::string(buf, p);
}

// The value's text, or nothing when its type is not text, integer, float or boolean.
std::optional<std::string> ValueText(const toml::node& n) {
  // Each as_ call gives a null pointer for another type, so at most one branch applies. Dates,
  // arrays and nested tables fall through to the empty result.
  if (auto v = n.as_string()) return v->get();
  if (auto v = n.as_integer()) return std::to_string(v->get());
  if (auto v = n.as_floating_point()) return PlainFloat(v->get());
  if (auto v = n.as_boolean()) return std::string(v->get() ? "true" : "false");
  return std::nullopt;
}

// Fills UsrCfgData from one of two sources, never a mix: the configuration named by UsrCfg if
// there is a name, otherwise the "wrapper" section of the service configuration. The map is built
// aside and moved in only when complete, so an error leaves UsrCfgData absent. UsrCfg must have
// been read before this call.
base::Status LoadUserConfig(const Configure& cfg, const FrameworkValues& fw, Settings& st) {
  if (!st.UsrCfg.empty()) {
    auto opt = std::make_shared<brask::utils::CfgOption>();
    // Only the centre mode gets the address, project, group and service; the other modes are given
    // the name alone.
    if (fw.mode == brask::utils::kCfgCentre) {
      brask::utils::WithCfgURL(fw.companion_url)(*opt);
      brask::utils::WithCfgPrj(fw.project)(*opt);
      brask::utils::WithCfgGroup(fw.group)(*opt);
      brask::utils::WithCfgService(fw.service)(*opt);
    }
    brask::utils::WithCfgName(st.UsrCfg)(*opt);
    auto usr = brask::utils::NewCfg(fw.mode, opt);
    if (!usr.ok()) return frame::ErrorGetUsrConfigure.ToStatus(0);
    const Configure& u = **usr;

    std::vector<std::string> secs = u.GetSecs();
    std::sort(secs.begin(), secs.end());  // the first error found does not depend on hashing
    std::map<std::string, std::string> data;
    for (const std::string& sec : secs) {
      auto node = u.GetSection(sec);
      if (!node) continue;
      const toml::table* tbl = node->as_table();
      // A top-level entry that is not a table has no keys to flatten, so the whole user
      // configuration is refused.
      if (tbl == nullptr) return frame::ErrorInvalidUsrCfg.ToStatus(0);
      for (const auto& [key, value] : *tbl) {
        auto text = ValueText(value);
        if (!text)
          return base::Status("invalid user configure, type/sec/key " + TypeName(value) + sec +
                              std::string(key.str()));
        // The section name becomes a prefix, which keeps equal keys of different sections apart:
        // beam = 10 under [asr] is stored as "asr.beam" with the text "10".
        data[sec + "." + std::string(key.str())] = std::move(*text);
      }
    }
    st.UsrCfgData = std::move(data);
    return base::Status();
  }

  // Having no "wrapper" section is not an error and leaves UsrCfgData absent, whereas an empty
  // section gives a map that is present but empty. Keys from here carry no section prefix.
  auto node = cfg.GetSection("wrapper");
  if (!node) return base::Status();
  const toml::table* tbl = node->as_table();
  if (tbl == nullptr) return base::Status();
  std::map<std::string, std::string> data;
  for (const auto& [key, value] : *tbl) {
    auto text = ValueText(value);
    if (!text)
      return base::Status("invalid wrapper configure, type/key " + TypeName(value) +
                          std::string(key.str()));
    data[std::string(key.str())] = std::move(*text);
  }
  st.UsrCfgData = std::move(data);
  return base::Status();
}

// ---- the environment table ----

// Decimal whole number: optional sign for signed kinds, digits only, within T's range.
template <typename T>
base::Result<T> ParseWhole(const std::string& text) {
  std::string_view s = text;
  // from_chars accepts a leading minus for signed types but no plus, so a plus is removed here.
  // Unsigned types keep it and fail below.
  if (std::is_signed_v<T> && !s.empty() && s[0] == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range)
    return base::Status("parsing " + base::Quote(text) + ": value out of range");
  // from_chars stops at the first character it cannot use, so the end pointer must be compared
  // too: "12x" would otherwise pass as 12.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || s[0] == '+')
    return base::Status("parsing " + base::Quote(text) + ": invalid syntax");
  return v;
}

using EnvTarget =
    std::variant<bool*, std::string*, uint32_t*, uint64_t*, int*, std::vector<std::string>*>;
// Ties a variable to the setting it overrides. The pointer's type picks the parser in ApplyEnv,
// and it points into the caller's Settings, so an entry must not outlive them.
struct EnvEntry {
  const char* name;
  EnvTarget target;
};

// Overrides settings from the environment and stops at the first value that does not parse.
// Entries before it are already written by then, which does no harm because Load discards its
// Settings on error.
base::Status ApplyEnv(const LoadOptions& options, Settings& st) {
  // Numbers are taken in the setting's own unit: LOADER_RES_MEMLIMIT is in bytes, so 4 GiB is
  // "4294967296", while the file's "memory" key would say 4.
  const EnvEntry table[] = {
      {"LOADER_RES_ABLE", &st.ResourceAble},
      {"LOADER_RES_INDEXHOST", &st.ResIndexHost},
      {"LOADER_RES_ATSHOST", &st.ResAtsHost},
      {"LOADER_RES_BASEID", &st.ResBaseId},
      {"LOADER_RES_MEMLIMIT", &st.ResMemLimit},
      {"LOADER_RES_CAPLIMIT", &st.ResCapLimit},
      {"LOADER_RES_CHANNEL", &st.ResChannel},
      {"LOADER_RES_TAGLIST", &st.ResTagList},
      {"LOADER_RES_TIMEOUT", &st.ResPerTimeout},
      {"CATCH_WRAPPER_DELAY_PERIOD", &st.WrapperDelayDetectPeriod},
  };
  for (const EnvEntry& e : table) {
    const char* raw = options.getenv ? options.getenv(e.name) : std::getenv(e.name);
    // An empty variable counts as unset, so the environment cannot blank out a text setting.
    if (raw == nullptr || *raw == '\0') continue;
    const std::string value = raw;
    auto fail = [&](const base::Status& s) {
      return base::Status(
          base::Sprintf("env invalid with %s, name:%s, value:%s", s.text(), e.name, value));
    };
    base::Status st_err = std::visit(
        [&](auto* dst) -> base::Status {
          using T = std::remove_pointer_t<decltype(dst)>;
          // T is the type of the chosen setting, and if constexpr compiles only the branch that
          // fits it; a plain if would have to compile every assignment for every type.
          if constexpr (std::is_same_v<T, std::string>) {
            *dst = value;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            *dst = Split(value, ',');
          } else if constexpr (std::is_same_v<T, bool>) {
            // Switches are written as numbers: "0" is false and any other whole number is true,
            // while the word "true" is an error.
            auto n = ParseWhole<int64_t>(value);
            if (!n.ok()) return fail(n.status());
            *dst = *n != 0;
          } else {
            // The limits are those of the setting's type: for the 32-bit LOADER_RES_BASEID,
            // "4294967296" is out of range and "-1" is invalid syntax.
            auto n = ParseWhole<T>(value);
            if (!n.ok()) return fail(n.status());
            *dst = *n;
          }
          return base::Status();
        },
        e.target);
    if (!st_err.ok()) return st_err;
  }
  return base::Status();
}

// ---- process-wide state ----

Settings& Mutable() {
  // The program's settings, read once at the start and by every component after it.
  static Settings settings;
  return settings;
}

// Holds null until a server has started, and that null is how the callers tell whether one is
// running.
std::unique_ptr<PprofServer>& ProfServer() {
  // One profile server per process, as the profilers it serves are.
  static std::unique_ptr<PprofServer> server;
  return server;
}

}  // namespace

std::string HeaderPassLine(const std::vector<std::string>& names) {
  return "header pass list: " + base::FormatList(names);
}

base::Result<Settings> Load(const Configure& cfg, const FrameworkValues& fw,
                            const LoadOptions& options) {
  // Everything is gathered in this local value, so a failed load hands out no half-filled
  // settings.
  Settings st;
  st.CmdVer = fw.version_flag;
  st.CmdMode = fw.mode;
  st.CmdCfg = fw.cfg_name;
  st.CmdProject = fw.project;
  st.CmdGroup = fw.group;
  st.CmdService = fw.service;
  st.CmdCompanionUrl = fw.companion_url;

  // fc
  {
    // The one key that must be present: where ReadInt would keep a default, a failure here ends
    // the load.
    auto max = cfg.GetInt("fc", "max");
    if (!max.ok()) return max.status();
    if (*max < std::numeric_limits<int>::min() || *max > std::numeric_limits<int>::max())
      return base::Status("invalied type");
    st.Licence = static_cast<int>(*max);
  }

  // vemor
  ReadString(cfg, "vemor", "sub", st.EngSub);
  ReadBool(cfg, "vemor", "asyncMode", st.WrapperAsync);
  // The default follows the licence count, so "fc" has to be read first: max = 8 without
  // "sessDelGt" gives 8.
  st.DelSessRt = st.Licence;
  ReadInt(cfg, "vemor", "sessDelGt", st.DelSessRt);
  ReadBool(cfg, "vemor", "realTimeRlt", st.RealTimeRead);
  ReadInt(cfg, "vemor", "httpRetry", st.HttpRetry);
  ReadBool(cfg, "vemor", "wrapperTrace", st.WrapperTrace);
  ReadBool(cfg, "vemor", "catchOn", st.Catch);
  ReadBool(cfg, "vemor", "gray", st.GrayLabel);
  if (auto hp = cfg.GetString("vemor", "headerPass"); hp.ok()) st.HeaderPass = Split(*hp, ';');
  // Lines of the file are added after the configured names. As Split keeps empty pieces, "x;y" in
  // the configuration and a file holding "z" and a newline give x, y, z and an empty name.
  if (auto file = ReadWholeFile(options.header_pass_file)) {
    for (auto& line : Split(*file, '\n')) st.HeaderPass.push_back(std::move(line));
  }
  (options.out ? *options.out : std::cout) << HeaderPassLine(st.HeaderPass) << std::endl;
  // A configured list replaces the built-in one instead of adding to it, so it has to repeat any
  // default key that should still be masked.
  if (auto sl = cfg.GetString("vemor", "secretList"); sl.ok()) st.SecretList = Split(*sl, ';');
  if (auto rb = cfg.GetInt64("vemor", "retainBytes"); rb.ok() && *rb >= 0) st.RetainBytes = *rb;
  ReadInt(cfg, "vemor", "wrapperDelayDetectPeriod", st.WrapperDelayDetectPeriod);
  // Catches a configured zero or negative period, which ReadInt lets through.
  if (st.WrapperDelayDetectPeriod < 1) st.WrapperDelayDetectPeriod = 60;
  st.UsrCfg = StringNoCheck(cfg, "vemor", "usrCfg");

  // pprof
  ReadBool(cfg, "pprof", "able", st.PProfAble);
  if (st.PProfAble) {
    ReadInt(cfg, "pprof", "port", st.PProfPort);
    st.PProfHost = StringNoCheck(cfg, "pprof", "host");
    // A missing and an empty host are treated alike.
    if (st.PProfHost.empty()) st.PProfHost = fw.own_address;
  }

  // elog
  ReadBool(cfg, "elog", "elogRemote", st.ElogRemote);
  ReadBool(cfg, "elog", "elogLocal", st.ElogLocal);
  if (st.ElogRemote || st.ElogLocal) {
    ReadInt(cfg, "elog", "elogConsumer", st.ElogConsumer);
    st.ElogHost = StringNoCheck(cfg, "elog", "elogHost");
    st.ElogPort = StringNoCheck(cfg, "elog", "elogPort");
    st.ElogSpill = StringNoCheck(cfg, "elog", "elogSpill");
    // The default depends on whether a spill path is set, so it is chosen after the path is read
    // and before a configured count can replace it.
    st.ElogSpillCnt = st.ElogSpill.empty() ? 0 : 4;
    ReadInt(cfg, "elog", "elogSpillCnt", st.ElogSpillCnt);
    st.ElogS3ak = StringNoCheck(cfg, "elog", "elogS3ak");
    st.ElogS3sk = StringNoCheck(cfg, "elog", "elogS3sk");
    st.ElogS3ep = StringNoCheck(cfg, "elog", "elogS3ep");
    st.ElogZkhost = StringNoCheck(cfg, "elog", "elogZkhost");
  }

  // auth
  ReadBool(cfg, "auth", "sprellCtrl", st.SprellOn);
  ReadInt(cfg, "auth", "sprellRpMs", st.SprellCycleMs);
  if (st.SprellCycleMs == 0) st.SprellCycleMs = 400;
  ReadBool(cfg, "auth", "meterCtrl", st.MeterOn);
  if (st.MeterOn) {
    if (auto lv = cfg.GetInt("auth", "meterLevel");
        lv.ok() && *lv >= std::numeric_limits<int>::min() && *lv <= std::numeric_limits<int>::max())
      st.MeterLevel = static_cast<int>(*lv);
    if (auto ml = cfg.GetString("auth", "meterList"); ml.ok()) st.MeterList = Split(*ml, ',');
    // For the companion, project and group the framework's value goes in first, and ReadString
    // then replaces it only if the key can be read.
    st.MeterCompanion = fw.companion_url;
    ReadString(cfg, "auth", "meterCompanion", st.MeterCompanion);
    st.MeterPrj = fw.project;
    ReadString(cfg, "auth", "meterPrj", st.MeterPrj);
    st.MeterGrp = fw.group;
    ReadString(cfg, "auth", "meterGrp", st.MeterGrp);
    ReadString(cfg, "auth", "meterService", st.MeterService);
    ReadString(cfg, "auth", "meterVersion", st.MeterVersion);
    ReadString(cfg, "auth", "meterToml", st.MeterToml);
  }

  // user configuration
  if (base::Status s = LoadUserConfig(cfg, fw, st); !s.ok()) return s;

  // dataProcess
  ReadBool(cfg, "dataProcess", "rsable", st.ReSampleAble);

  // downAsync
  st.RabbitHost = StringNoCheck(cfg, "downAsync", "rabHost");
  st.RabbitUser = StringNoCheck(cfg, "downAsync", "rabUser");
  st.RabbitPass = StringNoCheck(cfg, "downAsync", "rabPass");
  st.RabbitQueue = StringNoCheck(cfg, "downAsync", "rabQueue");
  st.NrtDBUrl = StringNoCheck(cfg, "downAsync", "nrtDBUrl");
  ReadInt(cfg, "downAsync", "retry", st.RabbitRetry);

  // resource
  ReadBool(cfg, "resource", "able", st.ResourceAble);
  // Negative sizes are turned away before the cast, which would make them huge unsigned numbers.
  // The memory size below is also held under 2^34, since 2^34 GiB is 2^64 bytes; a file value of
  // 30 gives 32212254720, the built-in default.
  if (auto v = cfg.GetInt64("resource", "capacity"); v.ok() && *v >= 0)
    st.ResCapLimit = static_cast<uint64_t>(*v);
  // GiB in the file; a size that does not fit in 64 bits of bytes keeps the default.
  if (auto v = cfg.GetInt64("resource", "memory"); v.ok() && *v >= 0 && *v < (int64_t{1} << 34))
    st.ResMemLimit = static_cast<uint64_t>(*v) << 30;
  if (auto v = cfg.GetInt64("resource", "ageing"); v.ok()) st.ResThreshold = *v;
  // Values outside 0 to 4294967295 keep the default instead of being cut to 32 bits.
  if (auto v = cfg.GetInt("resource", "baseId");
      v.ok() && *v >= 0 && *v <= std::numeric_limits<uint32_t>::max())
    st.ResBaseId = static_cast<uint32_t>(*v);
  st.ResAtsHost = StringNoCheck(cfg, "resource", "host");
  st.ResIndexHost = StringNoCheck(cfg, "resource", "index");
  ReadInt(cfg, "resource", "channel", st.ResChannel);
  if (auto v = cfg.GetString("resource", "tags"); v.ok()) st.ResTagList = Split(*v, ',');

  // environment, last
  if (base::Status s = ApplyEnv(options, st); !s.ok()) return s;
  return st;
}

// A failed load returns before the process-wide settings are touched, so Get goes on giving what
// was there.
base::Status Construct(const Configure& cfg, const FrameworkValues& fw) {
  auto loaded = Load(cfg, fw);
  if (!loaded.ok()) return loaded.status();
  Settings& st = Mutable();
  // Values written by others before Construct are kept.
  std::string catch_ip = std::move(st.CatchSvcIP);
  // Both texts are moved out first because the assignment below replaces the whole object. Load
  // sets neither of them, so the earlier values go back in.
  std::string svc_version = std::move(st.SvcVersion);
  st = std::move(*loaded);
  if (st.CatchSvcIP.empty()) st.CatchSvcIP = std::move(catch_ip);
  if (st.SvcVersion.empty()) st.SvcVersion = std::move(svc_version);

  // With a server already running no second one is started, even if host or port have changed.
  if (st.PProfAble && !ProfServer()) {
    auto server = std::make_unique<PprofServer>();
    base::Status s = server->Start(st.PProfHost, st.PProfPort);
    if (!s.ok()) {
      // The server that failed to start is destroyed at the end of this block, and ProfilingPort
      // keeps returning 0.
      LogStderr(s.text());  // the start goes on without profiling
    } else {
      ProfServer() = std::move(server);
    }
  }
  return base::Status();
}

// Refers to the live object, which Construct overwrites in place, so references to its texts or
// lists must not be held across that call.
const Settings& Get() { return Mutable(); }

// Works before or after Construct, which carries an earlier value over.
void SetCatchSvcIP(std::string ip) { Mutable().CatchSvcIP = std::move(ip); }
void SetSvcVersion(std::string version) { Mutable().SvcVersion = std::move(version); }

// Asks the running server for its port, not the settings, which hold a port even when nothing is
// served.
int ProfilingPort() { return ProfServer() ? ProfServer()->port() : 0; }

// Does nothing when no server runs, so it can be called again. Clearing the pointer makes
// ProfilingPort return 0 from then on.
void StopProfiling() {
  if (ProfServer()) {
    ProfServer()->Stop();
    ProfServer().reset();
  }
}

// Leaving the settings alone is what lets other tasks read them through Get without a lock.
bool Update(const Configure&) { return true; }

}  // namespace vemor::conf
