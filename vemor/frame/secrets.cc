/*
 * Decides which map keys hold secrets and replaces their values in a copy of the map. The
 * process-wide name list is a lower-cased, immutable vector behind a shared_ptr. SetSecretNames
 * swaps in a new vector, while IsSecretKey copies the pointer under the mutex and searches without
 * the lock.
 */
#include "vemor/frame/secrets.h"

#include <memory>
#include <mutex>

namespace vemor::frame {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Names {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::string>> lower;  // guarded by mu
};

Names& Current() {
  // Process-wide: one list of masked names for every log line of the process.
  static Names* names = [] {
    auto* n = new Names();  // lives to process end: log lines are written until then
    std::vector<std::string> v;
    for (const auto& s : DefaultSecretNames()) v.push_back(Lower(s));
    n->lower = std::make_shared<const std::vector<std::string>>(std::move(v));
    return n;
  }();
  return *names;
}

}  // namespace

const std::vector<std::string>& DefaultSecretNames() {
  static const std::vector<std::string> kNames = {"token", "authorization", "password", "secret",
                                                  "access"};
  return kNames;
}

void SetSecretNames(std::vector<std::string> names) {
  std::vector<std::string> v;
  for (const auto& s : names) {
    // find("") matches at position 0 of any string, so a single empty name would make every key
    // secret.
    if (!s.empty()) v.push_back(Lower(s));
  }
  Names& n = Current();
  std::lock_guard lk(n.mu);
  n.lower = std::make_shared<const std::vector<std::string>>(std::move(v));
}

bool IsSecretKey(std::string_view key) {
  std::shared_ptr<const std::vector<std::string>> names;
  {
    Names& n = Current();
    std::lock_guard lk(n.mu);
    names = n.lower;
  }
  // The snapshot stays alive and unchanged even if SetSecretNames replaces the list during the
  // search. An empty list makes no key secret.
  const std::string k = Lower(key);
  for (const std::string& name : *names) {
    if (k.find(name) != std::string::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> MaskSecrets(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out = m;
  for (auto& [k, v] : out) {
    if (IsSecretKey(k)) v = kSecretMask;
  }
  return out;
}

}  // namespace vemor::frame
