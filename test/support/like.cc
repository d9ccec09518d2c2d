/*
 * Matches the whole string by recursion on both tails, backtracking at '*'.
 */
#include "test/support/like.h"

namespace test {

bool Like(std::string_view s, std::string_view p) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    // Runs to s.size() inclusive, so '*' may take the whole rest.
    for (std::size_t i = 0; i <= s.size(); ++i)
      if (Like(s.substr(i), p.substr(1))) return true;
    return false;
  }
  if (s.empty()) return false;
  if (p[0] == '#' ? (s[0] < '0' || s[0] > '9') : s[0] != p[0]) return false;
  return Like(s.substr(1), p.substr(1));
}

}  // namespace test
