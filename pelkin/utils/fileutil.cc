/*
 * Implements whole-file reads and writes, an existence check and a sorted directory listing
 * directly on POSIX calls. Both writers share WriteAll and differ in where the bytes go: WriteFile
 * truncates the target itself, while WriteFileReplacing fills a temporary file and renames it.
 * Failures pass through OsError, which turns an errno value into the status text.
 */
#include "pelkin/utils/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace pelkin::utils::fileutil {
namespace {

// Takes the error number as an argument, because building the text may itself change errno.
base::Status OsError(const char* op, const std::string& path, int err) {
  return base::Status(std::string(op) + " " + path + ": " + std::strerror(err));
}

// write may accept fewer bytes than asked, so the loop goes on from done until all are written. An
// interrupted call is repeated, and empty content makes no call at all.
base::Status WriteAll(int fd, const std::string& path, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  return base::OkStatus();
}

}  // namespace

base::Result<bool> ExistPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return OsError("stat", path, errno);
}

base::Status WriteFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return OsError("open", path, errno);
  base::Status st = WriteAll(fd, path, bytes);
  // The descriptor is closed even after a failed write, and the first error is the one reported.
  if (::close(fd) != 0 && st.ok()) st = OsError("close", path, errno);
  return st;
}

base::Status WriteFileReplacing(const std::string& path, const std::string& bytes) {
  // Together with the process id this counter gives threads and processes different temporary
  // names.
  static std::atomic<unsigned long> seq{0};
  // A hidden name that no listing of cache files takes for one of them.
  std::string dir, name = path;
  // The temporary file stays in the target's directory, since rename cannot cross file systems.
  // "/a/f" in process 12 gives "/a/.f.tmp12_0" on the first call.
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  }
  int fd = -1;
  std::string tmp;
  // O_EXCL refuses a name that exists, such as one left by an earlier process with the same id;
  // the next number is then tried, up to 100 times.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "." + name + ".tmp" + std::to_string(::getpid()) + "_" +
          std::to_string(seq.fetch_add(1));
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return OsError("open", tmp, errno);
  }
  if (fd < 0) return OsError("open", tmp, EEXIST);
  base::Status st = WriteAll(fd, path, bytes);
  if (::close(fd) != 0 && st.ok()) st = OsError("close", path, errno);
  // Renamed only after a complete write and close; on any failure the old target stays and the
  // temporary file is removed.
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = OsError("rename", path, errno);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<std::vector<std::string>> ReadFileNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OsError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells the
  // two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return OsError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pelkin::utils::fileutil
