#!/usr/bin/env bash
# The unused-names check's own test: a small tree in a temporary git repository, checked with
# scripts/unused_names.pl. It must report the new uncalled name and the names that only comments
# mention, count names in strings and code as uses, read comment markers inside strings, raw
# strings and character literals as text, and refuse an allow-list entry without a reason.
set -uo pipefail
source "$(dirname "$0")/unused_names_test_lib.sh"
enter_tree unused_names_test
mkdir -p lib
cat >lib/api.h <<'SRC'
#pragma once
// UsedInComment() is named here, and in a block comment below; no code calls it.
int UsedInComment();
int UsedInCode();
int UsedInString();
int NewUncalled();
int AfterStrings();
int AfterRawString();
int AfterChar();
int AfterSeparator();
int AllowedName();
int UsedInLua();
struct Row {
  int used_field;
  int unread_field;  // unread_field: only this comment names it
};
SRC
cat >lib/api.cc <<'SRC'
#include "lib/api.h"
/* UsedInComment() again,
   over two lines. */
int UsedInComment() { return 1; }
int UsedInCode() { return 2; }
int UsedInString() { return 3; }
int NewUncalled() { return 4; }
int AfterStrings() { return 5; }
int AfterRawString() { return 6; }
int AfterChar() { return 7; }
int AfterSeparator() { return 8; }
int AllowedName() { return 9; }
int UsedInLua() { return 10; }
SRC
cat >lib/use_test.cc <<'SRC'
#include "lib/api.h"
// A comment marker inside a string, a raw string or a character literal starts no comment, and a
// digit separator starts no character literal: the calls after them are read.
const char* kLookup = "UsedInString";
const char* kUrl = "http://host/*"; int a = AfterStrings();
const char* kRaw = R"x(a " and // )x"; int b = AfterRawString();
char c1 = '"'; const char* k2 = "//"; int c = AfterChar();
long big = 1'000; const char* k3 = "'//"; int d = AfterSeparator();
int e = UsedInCode();
int f = Row{}.used_field;
SRC
cat >CMakeLists.txt <<'SRC'
# NewUncalled and unread_field in a CMake comment are no use either.
add_library(lib lib/api.cc lib/use_test.cc)
SRC
cat >script.lua <<'SRC'
-- NewUncalled in a Lua comment, --[[ and in a long one: unread_field ]] is no use either.
--[==[ UsedInComment
]==]
local s = "-- not a comment: " .. tostring(UsedInLua)
SRC
git add -A
printf '%s\n' '# a comment line' 'AllowedName: a documented interface' >allow

expect_reported allow unused "NewUncalled UsedInComment unread_field"
if printf '%s\n' "$report" | grep -q 'no longer needed'; then
  echo "FAILED: the allowed name was read as used"
  fail=1
fi

# With the three names allowed it passes.
printf '%s\n' 'NewUncalled: kept for the test' 'UsedInComment: kept for the test' \
  'unread_field: kept for the test' >>allow
expect_passes allow

# An entry without a reason is refused.
expect_refused allow UsedInCode

[ $fail -eq 0 ] && echo "unused-names check test: ok"
exit $fail
