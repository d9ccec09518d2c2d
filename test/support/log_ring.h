// Starts the process logger for a test with every level and module on, writing only into its
// in-memory ring, so that a test can read back the lines the code under test logged.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "luac_framework/cfg_mgr.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "test/support/temp_dir.h"

namespace zarvo::testing {

class LogRing {
 public:
  LogRing() {
    if (dir_.path().empty()) std::abort();
    root_ = dir_.path();
    ZarvoFsetworkdir(root_.c_str());
    std::ofstream(root_ / "helvor" / "log.ini", std::ios::binary)
        << "[logger]\r\noutput=4\r\nlevel=127\r\nfilter=-1\r\n";
    configMgr_Init("log.ini", nullptr);
    globalLogger_Init("log.ini", nullptr);
  }
  ~LogRing() {
    globalLogger_Uninit();
    configMgr_Uninit();
  }
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Everything logged since the last call (the ring is emptied).
  std::string Take() {
    uint32_t len = 0;
    char* data = logger_Read(globalLogger_GetInstance(), &len);
    if (data == nullptr) return {};
    text_.append(data, len);
    ZarvoMemory_Free(data);
    std::string out;
    out.swap(text_);
    return out;
  }

  // The number of times text occurs in what was logged since the last Take.
  static int Count(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

 private:
  ::test::TempDir dir_{"zarvo_log"};
  std::filesystem::path root_;
  std::string text_;
};

}  // namespace zarvo::testing
