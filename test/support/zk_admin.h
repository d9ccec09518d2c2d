#pragma once
// A ZooKeeper handle of the test's own, for the centre's side of the tree: persistent nodes made
// and read, a subtree removed, the owner of an ephemeral node. Against the test run's ZooKeeper
// (test::ZkServers()).
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "test/support/zk_server.h"

namespace tarvel::testing {

class ZkAdmin {
 public:
  ZkAdmin() {
    zh_ = zookeeper_init(::test::ZkServers().c_str(), &Watcher, 10000, nullptr, this, 0);
    if (zh_ == nullptr) return;  // up() says so; every other call does nothing
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return up_; });
  }
  ~ZkAdmin() {
    if (zh_ != nullptr) zookeeper_close(zh_);
  }
  ZkAdmin(const ZkAdmin&) = delete;
  ZkAdmin& operator=(const ZkAdmin&) = delete;
  bool up() {
    std::lock_guard lk(mu_);
    return zh_ != nullptr && up_;
  }
  // Makes path and its missing parents (persistent), then sets its value.
  int Put(const std::string& path, const std::string& value) {
    if (zh_ == nullptr) return ZINVALIDSTATE;
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      zoo_create(zh_, path.substr(0, at).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    }
    const int rc = zoo_create(zh_, path.c_str(), value.data(), static_cast<int>(value.size()),
                              &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZNODEEXISTS) return rc;
    return zoo_set(zh_, path.c_str(), value.data(), static_cast<int>(value.size()), -1);
  }
  // A node without data (length -1).
  int PutEmpty(const std::string& path) {
    if (zh_ == nullptr) return ZINVALIDSTATE;
    return zoo_create(zh_, path.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  }
  std::vector<std::string> Children(const std::string& path) {
    String_vector v{};
    std::vector<std::string> out;
    if (zh_ == nullptr) return out;
    if (zoo_get_children(zh_, path.c_str(), 0, &v) != ZOK) return out;
    for (int i = 0; i < v.count; ++i) out.emplace_back(v.data[i]);
    deallocate_String_vector(&v);
    return out;
  }
  std::string Get(const std::string& path) {
    std::string buf(1 << 20, '\0');
    int len = static_cast<int>(buf.size());
    if (zh_ == nullptr) return "";
    if (zoo_get(zh_, path.c_str(), 0, buf.data(), &len, nullptr) != ZOK || len < 0) return "";
    buf.resize(static_cast<std::size_t>(len));
    return buf;
  }
  // The session that owns path; 0 for a persistent node or none.
  std::int64_t Owner(const std::string& path) {
    Stat stat{};
    if (zh_ == nullptr || zoo_exists(zh_, path.c_str(), 0, &stat) != ZOK) return 0;
    return stat.ephemeralOwner;
  }
  // The path of the child of dir named name and a 10-digit sequence number that session owns;
  // "" when there is none.
  std::string NodeOf(const std::string& dir, const std::string& name, std::int64_t session) {
    if (session == 0) return "";
    for (const std::string& child : Children(dir)) {
      if (child.size() != name.size() + 10 || child.compare(0, name.size(), name) != 0) continue;
      if (Owner(dir + "/" + child) == session) return dir + "/" + child;
    }
    return "";
  }
  void Remove(const std::string& path) {
    if (zh_ == nullptr) return;
    for (const std::string& c : Children(path)) Remove(path + "/" + c);
    zoo_delete(zh_, path.c_str(), -1);
  }

 private:
  static void Watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<ZkAdmin*>(ctx);
    if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE) {
      std::lock_guard lk(self->mu_);
      self->up_ = true;
      self->cv_.notify_all();
    }
  }
  zhandle_t* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

}  // namespace tarvel::testing
