#pragma once
// A test's own directory: a fresh "<prefix>_XXXXXX" under TMPDIR (or /tmp), removed with its
// content when the TempDir goes. path() is empty when the directory could not be made.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test") {
    const char* root = getenv("TMPDIR");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/" + prefix + "_XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test
