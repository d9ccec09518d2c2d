#pragma once
// A stand-in for the companion HTTP service on loopback. It answers the four requests of the
// discovery client (storage information, configuration feedback, service feedback, service
// registration) and records each request (method, target, content type, body) in arrival order.
// Tests may replace the answer of a path (status, body, delay before answering) and stop the
// server. Thread-safe: the server answers on its own threads; every method may be called from
// any thread. Stop (and the destructor) wakes delayed answers and waits for the threads.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace peers::companion {

inline constexpr char kStorageInfoPath[] = "/pelkin/query_zk_info";
inline constexpr char kConfigFeedbackPath[] = "/pelkin/push_config_feedback";
inline constexpr char kServiceFeedbackPath[] = "/pelkin/push_service_feedback";
inline constexpr char kRegisterPath[] = "/pelkin/register_service_info";

struct Record {
  std::string method;
  std::string target;        // path and query as sent
  std::string content_type;  // "" when the request had none
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long (or until Stop) before answering
};

// {"ret":0,"msg":"success","data":{...}} with the ensemble's addresses and roots.
std::string StorageInfoBody(const std::vector<std::string>& zk_addr, const std::string& config_root,
                            const std::string& service_root, const std::string& zk_node_path);
// {"ret":ret,"msg":msg}
std::string RetBody(int ret, const std::string& msg);

class CompanionServer {
 public:
  CompanionServer();  // every path answers {"ret":0,"msg":"success"} until set
  ~CompanionServer();
  CompanionServer(const CompanionServer&) = delete;
  CompanionServer& operator=(const CompanionServer&) = delete;

  // Serves one more path the same way (GET and POST; recorded, answered as set). Before Start.
  // Other HTTP peers (the deployment platform's services) use this server through it.
  void AddPath(const std::string& path);
  void SetAnswer(const std::string& path, Answer answer);
  // Answers given in turn, one per request; the last one stays.
  void SetAnswers(const std::string& path, std::vector<Answer> answers);
  // A request of path whose body contains needle gets this answer (the first such needle set
  // wins; setting a needle again replaces its answer), before the answers above.
  void SetBodyAnswer(const std::string& path, const std::string& needle, Answer answer);
  // Called with each request as it arrives (on a server thread); set before Start.
  void SetRecordSink(std::function<void(const Record&)> sink) { sink_ = std::move(sink); }
  // Binds 127.0.0.1 on a free port (or the given one) and serves on a thread. False on failure.
  bool Start(int port = 0);
  void Stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Record> Records() const;
  std::vector<Record> RecordsOf(const std::string& path) const;  // target's path equals path
  // Waits (bounded) until at least n requests of path have arrived.
  bool WaitFor(const std::string& path, std::size_t n,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::function<void(const Record&)> sink_;  // set before Start, then only read
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<Answer>> answers_;  // guarded by mu_; never empty lists
  std::map<std::string, std::vector<std::pair<std::string, Answer>>> body_answers_;  // mu_
  std::vector<Record> records_;  // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
};

}  // namespace peers::companion
