/*
 * Appends text to a log file through a buffered stdio stream, measures it and rolls it into
 * backups, with an in-process mutex beside it. Opening first creates missing directories; a null
 * stream marks the closed state. Rolling over prunes old backups, copies the content out and cuts
 * the same open file to zero, so the stream stays usable without a reopen. Measuring, cutting and
 * copying go through the descriptor and flush first, because text still in the stream's buffer
 * does not show there.
 */
#include "rulk/src/common/log_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

namespace rulk::common {

// Replaces an existing mutex with a new one, so no thread may hold or wait for the lock here or in
// close: destroying a locked std::mutex is undefined behaviour.
int Log_Thread_Mutex::open(const char*, void*) {
  close();
  mu_ = std::make_unique<std::mutex>();
  return 0;
}

int Log_Thread_Mutex::close() {
  mu_.reset();
  return 0;
}

int Log_Thread_Mutex::lock(int) {
  if (mu_) mu_->lock();
  return 0;
}

int Log_Thread_Mutex::unlock() {
  if (mu_) mu_->unlock();
  return 0;
}

// A leading backslash pair is copied before the loop, which would otherwise turn it into one
// slash: \\srv\a//b becomes \\srv/a/b.
std::string log_normalize_path(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') {
    out = "\\\\";
    i = 2;
  }
  for (; i < name.size(); ++i) {
    const char c = (name[i] == '\\') ? '/' : name[i];
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

void log_make_dirs(std::string_view path) {
  const std::string norm = log_normalize_path(path);
  const std::size_t last = norm.rfind('/');
  if (last == std::string::npos || last == 0) return;
  const std::string dir = norm.substr(0, last);
  // Each prefix that ends before a slash is one directory: for /var/log/a.log these are /var at
  // pos 4 and /var/log at pos 8. Starting at 1 skips the root slash.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) continue;
    ::mkdir(part.c_str(), 0755);
  }
}

int Log_IO_FILE::open(const char* name, Log_Mutex* lock, int mode) {
  close();
  if (name == nullptr) return EINVAL;
  if (std::strlen(name) > kLogMaxPath) return ENAMETOOLONG;
  log_make_dirs(name);
  // Read access serves the last-byte check below and the copy in backup. O_APPEND puts each write
  // at the current end, so writing restarts at offset 0 after a truncate.
  const int fd = ::open(name, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (fd < 0) return errno;
  // fdopen does not truncate, even with a "w" mode, so existing content survives in modes 2 and 3
  // too.
  const char* how = mode == 1 ? "a+b" : mode == 2 ? "wt" : mode == 3 ? "wb" : "a+t";
  FILE* f = ::fdopen(fd, how);
  if (f == nullptr) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (mode == 0) {
    struct stat st;
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      std::fputc('\n', f);
      std::fflush(f);
    }
  }
  // Set only after success, so a failed open leaves the object closed.
  file_ = f;
  lock_ = lock;
  name_ = name;
  return 0;
}

int Log_IO_FILE::close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  return 0;
}

int Log_IO_FILE::write(const char* text) {
  if (file_ == nullptr || text == nullptr) return 0;
  return std::fputs(text, file_);
}

int Log_IO_FILE::write_w(const wchar_t* text) {
  if (file_ == nullptr || text == nullptr) return 0;
  // The stream is byte oriented: the text goes out in the locale's multibyte form, a character
  // that does not convert as its low byte.
  std::string bytes;
  char mb[MB_LEN_MAX];
  std::mbstate_t state{};
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    const std::size_t n = std::wcrtomb(mb, *p, &state);
    if (n == static_cast<std::size_t>(-1)) {
      bytes.push_back(static_cast<char>(*p));
      // After a failed conversion the state is unspecified, so the next character starts from a
      // fresh one.
      state = std::mbstate_t{};
    } else {
      bytes.append(mb, n);
    }
  }
  return static_cast<int>(std::fwrite(bytes.data(), 1, bytes.size(), file_));
}

long Log_IO_FILE::write_bytes(const void* bytes, std::size_t length) {
  if (file_ == nullptr || bytes == nullptr) return 0;
  return static_cast<long>(std::fwrite(bytes, 1, length, file_));
}

int Log_IO_FILE::truncate() {
  if (file_ == nullptr) return -1;
  // Without the flush, old buffered text would reach the file after the cut.
  std::fflush(file_);
  return ::ftruncate(::fileno(file_), 0);
}

void Log_IO_FILE::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

long long Log_IO_FILE::size() {
  if (file_ == nullptr) return 0;
  std::fflush(file_);
  struct stat st;
  if (::fstat(::fileno(file_), &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

int log_prune_backups(std::string_view file, int maxcount) {
  if (maxcount <= 0) return 0;
  const std::string norm = log_normalize_path(file);
  const std::size_t slash = norm.rfind('/');
  std::string dir = slash == std::string::npos ? "./" : norm.substr(0, slash + 1);
  if (dir.size() > kLogMaxPath) return ENAMETOOLONG;
  std::string base = slash == std::string::npos ? norm : norm.substr(slash + 1);
  if (const std::size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  // For /var/log/app.log the search runs in /var/log/ with app_*.log, so the live file itself does
  // not match.
  const std::string pattern = base + "_*.log";

  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (::fnmatch(pattern.c_str(), e->d_name, 0) != 0) continue;
      const std::string full = dir + e->d_name;
      struct stat st;
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(full);
    }
    ::closedir(d);
  }
  // One call deletes at most one file: with maxcount 3, two backups stay untouched and three
  // become two.
  if (found.size() < static_cast<std::size_t>(maxcount)) return 0;
  std::sort(found.begin(), found.end());
  // The oldest backup is kept; the one after it goes.
  ::unlink(found.size() >= 2 ? found[1].c_str() : found[0].c_str());
  return 0;
}

int Log_IO_FILE::backup(const char* new_name) {
  if (file_ == nullptr) return -1;
  if (cfg_ != nullptr && cfg_->get_file() != nullptr) {
    log_prune_backups(cfg_->get_file(), cfg_->get_maxcount());
  }
  // Copying the file onto itself would never reach the end, since each appended block would be
  // read again.
  if (new_name != nullptr && ::strcasecmp(new_name, name_.c_str()) != 0) {
    std::fflush(file_);
    const int out = ::open(new_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    if (out >= 0) {
      const int in = ::fileno(file_);
      char buf[65536];
      off_t pos = 0;
      for (;;) {
        const ssize_t n = ::pread(in, buf, sizeof buf, pos);
        if (n <= 0) break;
        ssize_t done = 0;
        while (done < n) {
          // write may accept only part of the block, so the rest is offered again until all n
          // bytes are out.
          const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
        if (done < n) break;
        pos += n;
      }
      ::close(out);
    }
  }
  return truncate();
}

}  // namespace rulk::common
