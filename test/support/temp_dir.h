#pragma once
// A fresh directory under TMPDIR (or /tmp) for one test, removed with its content at the end.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace pelkin::testing {

class TempDir {
 public:
  TempDir() {
    const char* root = getenv("TMPDIR");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/pelkin_test_XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pelkin::testing
