#!/usr/bin/env bash
# The written-and-never-read check of scripts/unused_names.pl, tested on its own: a small tree in
# a temporary git repository. It must report the data members that are only assigned (in a
# constructor's body or initializer list, through "obj.", "++x;", "x += n;", ".store(") and no
# member that is read: through "this->", a pointer to member, an initializer list read
# elsewhere, a comparison, a load, an argument, a test that includes its header; nor an owner or
# a lock held for its life. A private member's name read only in an unrelated file is no read.
set -uo pipefail
source "$(dirname "$0")/unused_names_test_lib.sh"
enter_tree unread_members_test
mkdir -p lib
cat >lib/store.h <<'SRC'
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
struct Opts {
  int set_only = 0;  // assigned by the caller, read by nobody
  int set_and_read = 0;
};
class Store {
 public:
  explicit Store(int n);
  int Size() const { return this->size_; }
  void Add();
  void Reset();
  int Member() const;

 private:
  int size_;           // read through this->
  int limit_;          // written in the initializer list, read in Add
  int written_only_;   // assigned in the initializer list, the body and Reset
  int counted_;        // only counted up
  int compared_;       // written, then compared
  int by_pointer_;     // read through a pointer to member
  int hits_;           // counted up; an unrelated class's hits_ is read elsewhere
  int peeked_;         // written here, read by the test that includes this header
  std::atomic<bool> flag_{false};  // stored, never loaded
  std::atomic<int> loaded_{0};
  std::mutex mu_;
  std::lock_guard<std::mutex> held_;   // a lock held for the object's life
  std::shared_ptr<int> keep_;          // an owner: keeps what it points to alive
};
SRC
cat >lib/store.cc <<'SRC'
#include "lib/store.h"
Store::Store(int n)
    : size_(n), limit_(n * 2), written_only_(0), counted_{0}, compared_(0), by_pointer_(1),
      held_(mu_) {
  written_only_ = n;
  keep_ = std::make_shared<int>(n);
}
void Store::Add() {
  if (size_ < limit_) ++size_;
  ++counted_;
  ++hits_;
  peeked_ = 2;
  flag_.store(true);
  loaded_.store(loaded_.load() + 1);
  compared_ = 3;
  if (compared_ == 3) return;
}
void Store::Reset() {
  written_only_ = 0;
  this->counted_ += 2;
}
int Store::Member() const {
  int Store::*p = &Store::by_pointer_;
  return this->*p;
}
int Apply(Opts o) {
  o.set_only = 1;
  o.set_and_read = 2;
  return o.set_and_read;
}
SRC
cat >lib/store_test.cc <<'SRC'
#include "lib/store.h"
int Apply(Opts o);
int main() {
  Store s(1);
  s.Add();
  s.Reset();
  return s.Size() + s.Member() + Apply(Opts{}) + s.peeked_;
}
SRC
mkdir -p other
cat >other/other_test.cc <<'SRC'
// A test's class with a member of the same name, which it reads; it cannot see Store's.
struct Other {
  int hits_ = 0;
  int Hits() const { return hits_; }
};
int UseOther() { return Other{}.Hits(); }
SRC
git add -A
printf '%s\n' '# a comment line' >allow

expect_reported allow unread "counted_ flag_ hits_ set_only written_only_"

# With the five allowed it passes; an allowed member that is read is reported as not needed.
printf 'unread %s: kept for the test\n' counted_ flag_ hits_ set_only written_only_ size_ >>allow
expect_passes allow
if ! printf '%s\n' "$report" | grep -q 'no longer needed: unread size_'; then
  echo "FAILED: an allowed member that is read was not reported as not needed:"
  printf '%s\n' "$report"
  fail=1
fi

# An entry without a reason is refused.
expect_refused allow "unread compared_"

[ $fail -eq 0 ] && echo "unread-members check test: ok"
exit $fail
