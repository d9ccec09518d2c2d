#pragma once
// The engine service's program settings: read once at start from the service configuration
// (sections fc, vemor, pprof, elog, auth, dataProcess, downAsync, resource), the user
// configuration handed to the engine, the header-pass list and the environment table.
//
// Construct() fills the process-wide settings once, on the start task, before any other task
// of the engine core runs; afterwards Get() is read from any task without locks. Load() is the
// same work without the process-wide state (tests, tools). Update() is the configuration-update
// function handed to the framework: it accepts every update and changes nothing.
// Nothing here blocks except Load/Construct (file reads, the user configuration's load, binding
// the profiling server's port).
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace brask::utils {
class Configure;
}

namespace vemor::conf {

// What the framework server knows at start and the settings need: the values of its flags
// "m", "c", "p", "g", "s", "u" (read after the command line is parsed) and the service's own
// non-loopback address. The engine service fills it from the framework; texts default to empty.
struct FrameworkValues {
  int mode = -1;              // flag "m": configuration mode, 0 native, 1 centre, 2 custom
  std::string cfg_name;       // flag "c": configuration name
  std::string project;        // flag "p"
  std::string group;          // flag "g"
  std::string service;        // flag "s": the service name
  std::string companion_url;  // flag "u"
  std::string own_address;    // the framework's own non-loopback address
  bool version_flag = false;  // the program's own flag "v"
};

// Every setting with its built-in default. Names follow the settings' names.
struct Settings {
  // section "fc"
  int Licence = 0;  // "max": engine instances; required

  // section "vemor"
  std::string EngSub = "kwel";          // "sub"
  bool WrapperAsync = false;            // "asyncMode"
  int DelSessRt = 0;                    // "sessDelGt"; default Licence
  bool RealTimeRead = true;             // "realTimeRlt"
  int HttpRetry = 3;                    // "httpRetry"
  bool WrapperTrace = true;             // "wrapperTrace"
  bool Catch = false;                   // "catchOn"
  bool GrayLabel = false;               // "gray"
  std::vector<std::string> HeaderPass;  // "headerPass" split at ";" + "headerPass.wrapper"
  // "secretList" split at ";": keys whose values the log masks (frame/secrets.h); default
  // "token;authorization;password;secret;access".
  std::vector<std::string> SecretList = {"token", "authorization", "password", "secret", "access"};
  // "retainBytes": payload bytes of input and of output items a session keeps for the event log
  // and crash dumps while one of them is on.
  int64_t RetainBytes = 4 << 20;
  int WrapperDelayDetectPeriod = 60;  // "wrapperDelayDetectPeriod", seconds
  std::string UsrCfg;                 // "usrCfg": name of the user configuration

  // section "pprof"
  bool PProfAble = false;  // "able"
  int PProfPort = 1234;    // "port"
  std::string PProfHost;   // "host"; default the framework's own address

  // section "elog"
  bool ElogRemote = false;
  bool ElogLocal = false;
  int ElogConsumer = 2;
  std::string ElogHost;
  std::string ElogPort;
  std::string ElogSpill;
  int ElogSpillCnt = 0;  // default 4 when ElogSpill is set
  std::string ElogS3ak;
  std::string ElogS3sk;
  std::string ElogS3ep;
  std::string ElogZkhost;

  // section "auth"
  bool SprellOn = true;     // "sprellCtrl"
  int SprellCycleMs = 400;  // "sprellRpMs"; 0 keeps 400
  std::string SprellService = "sprell-client";
  std::string SprellVersion = "2.0.0";
  bool MeterOn = true;                 // "meterCtrl"
  int MeterLevel = 0;                  // "meterLevel"
  std::vector<std::string> MeterList;  // "meterList" split at ","
  std::string MeterCompanion;          // "meterCompanion"; default flag "u"
  std::string MeterPrj;                // "meterPrj"; default flag "p"
  std::string MeterGrp;                // "meterGrp"; default flag "g"
  std::string MeterService = "calc-client";
  std::string MeterVersion = "2.3.0";
  std::string MeterToml = "./calc.toml";

  // section "dataProcess"
  bool ReSampleAble = true;  // "rsable"

  // section "downAsync"
  std::string RabbitHost;   // "rabHost"
  std::string RabbitUser;   // "rabUser"
  std::string RabbitPass;   // "rabPass"
  std::string RabbitQueue;  // "rabQueue"
  std::string NrtDBUrl;     // "nrtDBUrl"
  int RabbitRetry = 3;      // "retry"

  // section "resource"
  bool ResourceAble = true;               // "able"
  uint64_t ResCapLimit = 50000;           // "capacity"; 0 turns caching off
  uint64_t ResMemLimit = 32212254720ULL;  // "memory" (GiB in the file), bytes here
  int64_t ResThreshold = 500000;          // "ageing"
  uint32_t ResBaseId = 1000;              // "baseId"
  std::string ResAtsHost;                 // "host"
  std::string ResIndexHost;               // "index"
  int ResChannel = 4;                     // "channel"
  std::vector<std::string> ResTagList;    // "tags" split at ","

  // settings without a key
  int ResPerTimeout = 500;  // milliseconds; environment only
  std::string CatchSvcIP;   // own address, set by the service's Init
  std::string SvcVersion;   // set by the engine service's Init
  // The flattened user configuration handed to the engine; absent when there is none.
  std::optional<std::map<std::string, std::string>> UsrCfgData;

  // command-line values
  bool CmdVer = false;
  int CmdMode = -1;
  std::string CmdCfg;
  std::string CmdProject;
  std::string CmdGroup;
  std::string CmdService;
  std::string CmdCompanionUrl;
};

// How Load reaches the outside; the defaults are the process's own.
struct LoadOptions {
  // Environment lookup: nullptr when unset. Default: getenv.
  std::function<const char*(const char*)> getenv;
  // The header-pass file, read from the working directory by default.
  std::string header_pass_file = "headerPass.wrapper";
  // Where the "header pass list:" line goes; default standard output.
  std::ostream* out = nullptr;
};

// Reads every setting from `cfg` in order and stops at the first error: the getter's error for
// a missing "fc"/"max", "can't get user configure", "invalid user configure data", the
// unsupported-value errors of the user configuration, "env invalid with %s, name:%s, value:%s".
// Prints the header-pass line. Does not start the profiling server.
base::Result<Settings> Load(const brask::utils::Configure& cfg, const FrameworkValues& fw,
                            const LoadOptions& options = {});

// Load() into the process-wide settings, then, when "pprof"/"able" is on, starts the profiling
// server on PProfHost:PProfPort (a failure to serve is written to standard error and does not
// fail the start). Runs once per process, on the start task.
base::Status Construct(const brask::utils::Configure& cfg, const FrameworkValues& fw);

// The process-wide settings: built-in defaults until Construct has run.
const Settings& Get();

// The two settings written once at start by others.
void SetCatchSvcIP(std::string ip);
void SetSvcVersion(std::string version);

// The port of the profiling server that Construct started; 0 when none runs.
int ProfilingPort();
// Stops the profiling server that Construct started, if any (it otherwise lives to process end).
void StopProfiling();

// The configuration-update function of the framework's boot configuration: always true,
// changes no setting.
bool Update(const brask::utils::Configure& cfg);

// The header-pass line as printed: "header pass list: [a b c ]".
std::string HeaderPassLine(const std::vector<std::string>& names);

}  // namespace vemor::conf
