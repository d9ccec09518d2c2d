#pragma once
// Expires a ZooKeeper session on demand: a second handle takes the session over (its id and
// password) and closes it at once, before the owner's handle takes it back; a few tries, until
// expired() says the owner has a new working session. True when it does in the end.
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "base/eventually.h"

namespace test {

inline bool ExpireSession(const std::string& servers, std::int64_t session_id,
                          const std::string& password, const std::function<bool()>& expired) {
  clientid_t id{};
  id.client_id = session_id;
  std::memcpy(id.passwd, password.data(), std::min(password.size(), sizeof id.passwd));
  struct Connected {
    std::mutex mu;
    std::condition_variable cv;
    bool up = false;
  };
  for (int attempt = 0; attempt < 10 && !expired(); ++attempt) {
    Connected c;
    auto watcher = [](zhandle_t*, int type, int state, const char*, void* ctx) {
      auto* c = static_cast<Connected*>(ctx);
      if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE) {
        std::lock_guard lk(c->mu);
        c->up = true;
        c->cv.notify_all();
      }
    };
    zhandle_t* zh = zookeeper_init(servers.c_str(), watcher, 4000, &id, &c, 0);
    if (zh == nullptr) return false;
    {
      std::unique_lock lk(c.mu);
      c.cv.wait_for(lk, std::chrono::seconds(10), [&] { return c.up; });
    }
    zookeeper_close(zh);
    base::Eventually(expired, std::chrono::seconds(2));
  }
  return base::Eventually(expired);
}

}  // namespace test
