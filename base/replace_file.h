#pragma once
// Replacing a file that is the only copy to start from (a cache, a dump): the new text is
// written aside in full ("<path>.tmp"), synced and closed, and renamed over the file only when
// all of that succeeded; on any failure the old file stays and the aside file goes. A full disk
// or a file-size limit therefore never turns a good file into an empty one. Thread-safe for
// different paths; callers serialise writers of one path.
#include <string>
#include <string_view>

namespace base {

// Writes all of text to fd, resuming after EINTR and short writes: 0, or the error number.
int WriteAll(int fd, std::string_view text);

// 0, or the error number of the step that failed; *opened (when given) tells whether the aside
// file could be opened at all.
int ReplaceFile(const std::string& path, std::string_view text, bool* opened = nullptr);

}  // namespace base
