#include "tarvel/tarvel_log.h"

#include <cstdarg>

#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_util.h"

namespace tarvel {

using namespace rulk::common;

#define TARVEL_FRONT_END(name, bit)    \
  void name(const char* format, ...) { \
    SdkLog* log = SdkLog::instance();  \
    if (log == nullptr) return;        \
    va_list args;                      \
    va_start(args, format);            \
    log_v(log, bit, format, args);     \
    va_end(args);                      \
  }
TARVEL_FRONT_END(tarvel_log_critical, LOG_CRT)
TARVEL_FRONT_END(tarvel_log_error, LOG_ERR)
TARVEL_FRONT_END(tarvel_log_warning, LOG_WAN)
TARVEL_FRONT_END(tarvel_log_info, LOG_INF)
TARVEL_FRONT_END(tarvel_log_debug, LOG_DBG)
#undef TARVEL_FRONT_END

Log_Cfg_Rec sdk_log_settings() {
  const TarvelOptions& opt = tarvel_options();
  Log_Cfg_Rec cfg;
  cfg.file = opt.local_log_path + opt.local_log_file;
  cfg.title = "Tarvel CPP SDK Logging Information";
  cfg.level = 71;
  cfg.console_level = 71;
  cfg.output = LOG_OUT_FILE;
  cfg.perfthres = 500;
  if (TarvelIsFile(opt.local_cfg_path)) cfg.parse_log_cfg(nullptr, opt.local_cfg_path.c_str());
  // The log is started from a copy that carries neither the lists nor the settings file.
  Log_Cfg_Rec copy;
  copy.copy_log_cfg(&cfg);
  copy.parse_log_cfg(nullptr, nullptr);
  copy.module = static_cast<std::uintptr_t>(-1);
  return copy;
}

int start_sdk_log() {
  const int err = SdkLog::create_log_singleton(sdk_log_settings());
  // A log whose file did not open is not kept: the next start tries again.
  if (err != 0) SdkLog::release_log_singleton();
  return err;
}

void release_sdk_log() { SdkLog::release_log_singleton(); }

}  // namespace tarvel
