/*
 * Serves canned JSON answers over HTTP on loopback and keeps a record of each request to its known
 * paths. One handler serves these paths: it records the request, wakes waiting tests, then chooses
 * an answer by body text, by the path's answer list, or a default success. Tests set answers and
 * read records from their own threads, so both are under one mutex, and one condition variable
 * serves waiting tests as well as delayed answers. Start() must succeed before requests can
 * arrive; Stop() ends delays and joins the serving thread.
 */
#include "tests/peers/companion/companion_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace peers::companion {

std::string StorageInfoBody(const std::vector<std::string>& zk_addr, const std::string& config_root,
                            const std::string& service_root, const std::string& zk_node_path) {
  // The ordered type writes the keys in the order they are set here, so the body text is the same
  // each time.
  nlohmann::ordered_json j;
  j["ret"] = 0;
  j["msg"] = "success";
  j["data"] = {{"config_path", config_root},
               {"service_path", service_root},
               {"zk_node_path", zk_node_path},
               {"zk_addr", zk_addr}};
  return j.dump();
}

std::string RetBody(int ret, const std::string& msg) {
  nlohmann::ordered_json j;
  j["ret"] = ret;
  j["msg"] = msg;
  return j.dump();
}

namespace {
// Without a '?' find() gives npos, and substr() then returns the whole target.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }
}  // namespace

CompanionServer::CompanionServer() : server_(std::make_unique<httplib::Server>()) {
  for (const char* p : {kStorageInfoPath, kConfigFeedbackPath, kServiceFeedbackPath, kRegisterPath})
    AddPath(p);
}

void CompanionServer::AddPath(const std::string& path) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Record rec{req.method, req.target, req.get_header_value("Content-Type"), req.body};
    // Called without the lock, on a serving thread: requests served in parallel can be in the sink
    // at the same time, so the sink does its own locking. It also comes before rec is moved from.
    if (sink_) sink_(rec);
    Answer a;
    {
      std::unique_lock lk(mu_);
      records_.push_back(std::move(rec));
      cv_.notify_all();
      // Points into body_answers_, which is valid while mu_ is held; the answer is copied before
      // the delay releases the lock.
      const Answer* by_body = nullptr;
      if (auto b = body_answers_.find(req.path); b != body_answers_.end()) {
        for (const auto& [needle, answer] : b->second) {
          if (req.body.find(needle) != std::string::npos) {
            by_body = &answer;
            break;
          }
        }
      }
      auto it = answers_.find(req.path);
      if (by_body != nullptr) {
        a = *by_body;
      } else if (it == answers_.end()) {
        a = Answer{200, RetBody(0, "success"), {}};
      } else {
        a = it->second.front();
        // The last answer is never removed and so repeats: with answers A and B, the requests get
        // A, B, B and so on.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
      if (a.delay.count() > 0) cv_.wait_for(lk, a.delay, [&] { return stopping_; });
    }
    res.status = a.status;
    res.set_content(a.body, "application/json");
  };
  server_->Get(path, handle);
  server_->Post(path, handle);
}

CompanionServer::~CompanionServer() { Stop(); }

void CompanionServer::SetAnswer(const std::string& path, Answer answer) {
  SetAnswers(path, {std::move(answer)});
}

void CompanionServer::SetAnswers(const std::string& path, std::vector<Answer> answers) {
  // The handler takes front() of the list, so an empty list must not be stored.
  if (answers.empty()) answers.push_back(Answer{200, RetBody(0, "success"), {}});
  std::lock_guard lk(mu_);
  answers_[path] = std::move(answers);
}

void CompanionServer::SetBodyAnswer(const std::string& path, const std::string& needle,
                                    Answer answer) {
  std::lock_guard lk(mu_);
  auto& list = body_answers_[path];
  // A known needle keeps its place and gets the new answer. Place matters, as the first needle
  // found in a body wins: with "a" set before "ab", a body containing "ab" gets the answer for
  // "a".
  for (auto& [n, a] : list) {
    if (n == needle) {
      a = std::move(answer);
      return;
    }
  }
  list.emplace_back(needle, std::move(answer));
}

bool CompanionServer::Start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  // A failed bind returns before the thread exists, and Stop() then has nothing to join.
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the server runs would be lost (and its thread never end): wait for it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server_->is_running();
}

void CompanionServer::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set before the server is stopped, so delayed handlers finish at once and the join does not
    // sit out their delays. Repeated calls do no harm, since the thread is joined once.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<Record> CompanionServer::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<Record> CompanionServer::RecordsOf(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<Record> out;
  for (const auto& r : records_)
    if (PathOf(r.target) == path) out.push_back(r);
  return out;
}

bool CompanionServer::WaitFor(const std::string& path, std::size_t n,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Counts from the first request on, not from this call: with one request already recorded, n = 2
  // waits for one more. Returns false when the limit passes first.
  return cv_.wait_for(lk, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : records_) seen += PathOf(r.target) == path;
    return seen >= n;
  });
}

}  // namespace peers::companion
