/*
 * Writes text in full to a descriptor, and on top of that swaps a file's contents through a
 * temporary file and a rename.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

int WriteAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    errno = 0;
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // EIO stands in when errno is 0, since returning 0 would mean success.
    if (n <= 0) return errno != 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int ReplaceFile(const std::string& path, std::string_view text, bool* opened) {
  const std::string tmp = path + ".tmp";
  errno = 0;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (opened != nullptr) *opened = fd >= 0;
  if (fd < 0) return errno != 0 ? errno : EIO;
  int err = WriteAll(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closes after a failure too, but keeps the first error.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace base
