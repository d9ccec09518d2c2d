#pragma once
// Small file operations of the discovery client. Errors are the operating system's, as
// "<operation> <path>: <reason>". Thread-safe (no state).
#include <string>
#include <vector>

#include "base/status.h"

namespace pelkin::utils::fileutil {

// true: the path exists; false: it does not (ENOENT); an error when the check itself fails,
// for example for a path below a plain file.
base::Result<bool> ExistPath(const std::string& path);
// Creates (0666 before the mask) or truncates the file and writes all bytes.
base::Status WriteFile(const std::string& path, const std::string& bytes);
// As WriteFile, but through a temporary file in the same directory renamed over the path: a
// reader sees the old or the new content whole and the last write to finish decides.
base::Status WriteFileReplacing(const std::string& path, const std::string& bytes);
base::Result<std::string> ReadFile(const std::string& path);
// The names of all entries (files and directories), sorted in byte order.
base::Result<std::vector<std::string>> ReadFileNames(const std::string& dir);

}  // namespace pelkin::utils::fileutil
