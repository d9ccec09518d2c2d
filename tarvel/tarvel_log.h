#pragma once
// The SDK's log: the process singleton Tarvel_Log of the template log, started by TarvelInit and
// released by TarvelFini, and its five level front-ends. A front-end does nothing while the log
// is not started. Thread-safe as the template log is.
#include "rulk/src/common/log_impl.h"

namespace tarvel {

using SdkLog = rulk::common::Tarvel_Log;

void tarvel_log_critical(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tarvel_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tarvel_log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tarvel_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tarvel_log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The settings of the SDK log from the options (file "local_log_path" + "local_log_file", title
// "Tarvel CPP SDK Logging Information", level and console level 71), then the section "logger"
// of "local_cfg_path" when that file exists.
rulk::common::Log_Cfg_Rec sdk_log_settings();
// Starts the singleton (counted); 0 or the error of its open, after which nothing is left
// started. Called by TarvelInit only.
int start_sdk_log();
// Counts the log off; the last release closes and deletes it. Called by TarvelFini only.
void release_sdk_log();

}  // namespace tarvel
