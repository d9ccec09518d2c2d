/*
 * Checks and builds node paths as plain text. validatePath settles the tests on the two ends
 * first, then decodes the path to code points and applies the other rules from left to right, so
 * the first offending character decides the error. joinPath and getNodeFromPath validate nothing.
 */
#include "pelkin/storage/zookeeper/path.h"

#include <vector>

#include "pelkin/errors/errors.h"

namespace pelkin::storage::zookeeper {
namespace {

// Code points of s; a byte that starts no valid sequence reads as U+FFFD.
std::vector<uint32_t> CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int n = 0;
    uint32_t cp = 0, min = 0;
    if (b0 < 0x80)
      n = 1, cp = b0;
    else if (b0 >= 0xC2 && b0 <= 0xDF)
      n = 2, cp = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
      n = 3, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
      n = 4, cp = b0 & 0x07, min = 0x10000;
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // min refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800, so it cannot pass for a
    // "/".
    if (ok && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Advance one byte only, so that a broken lead does not swallow what follows: E4 61 62 gives
      // U+FFFD, "a", "b".
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// The last range includes U+FFFD, so malformed UTF-8 is refused through this test too.
bool Invalid(uint32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xF8FF) ||
         (c >= 0xFFF0 && c <= 0xFFFF);
}

base::Status Fail(errors::ReturnCode code) { return errors::NewPelkinError(code).ToStatus(); }

}  // namespace

base::Status validatePath(std::string_view path) {
  if (path.empty()) return Fail(errors::ZkPathCannotNil);
  if (path[0] != '/') return Fail(errors::ZkPathPrefixIllegal);
  if (path.size() == 1) return base::OkStatus();
  if (path.back() == '/') return Fail(errors::ZkPathSuffixIllegal);
  const std::vector<uint32_t> cps = CodePoints(path);
  for (std::size_t i = 1; i < cps.size(); ++i) {
    const uint32_t c = cps[i], prev = cps[i - 1];
    const bool element_ends = i + 1 == cps.size() || cps[i + 1] == '/';
    // Must precede the Invalid test, which also matches 0 and would give the less specific error.
    if (c == 0) return Fail(errors::ZkPathNullCharacterNotAllowed);
    if (c == '/' && prev == '/') return Fail(errors::ZkPathEmptyNodeNameNotAllowed);
    // In "/a/..b" the second dot is followed by "b", so element_ends is false and the name is
    // allowed; in "/a/../b" a "/" follows and the path fails.
    if (c == '.' && prev == '.' && i >= 2 && cps[i - 2] == '/' && element_ends)
      return Fail(errors::ZkPathRelativePathNotAllowed);
    if (c == '.' && prev == '/' && element_ends) return Fail(errors::ZkPathRelativePathNotAllowed);
    if (c != '.' && Invalid(c)) return Fail(errors::ZkPathInvalidCharacterNotAllowed);
  }
  return base::OkStatus();
}

std::string joinPath(std::string_view parent, std::initializer_list<std::string_view> children) {
  std::string out;
  if (!parent.empty()) {
    if (parent[0] != '/') out.push_back('/');
    // A parent of "/" becomes empty here, so "/" and "a" give "/a", not "//a".
    if (parent.back() == '/') parent.remove_suffix(1);
    out.append(parent);
  }
  for (std::string_view child : children) {
    if (child.empty() || child == "/") {
      if (out.empty()) out.push_back('/');
      continue;
    }
    if (child.front() == '/') child.remove_prefix(1);
    if (!child.empty() && child.back() == '/') child.remove_suffix(1);
    out.push_back('/');
    out.append(child);
  }
  return out;
}

std::string getNodeFromPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace pelkin::storage::zookeeper
