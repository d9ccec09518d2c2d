// Loopback HTTP/1.1 peer for the script runtime's tests, over cpp-httplib.
//   http_echo serve <dir>   listens on 127.0.0.1, port 0; prints "port N" and writes <dir>/port
//   http_echo start <dir>   runs "serve" detached (a CTest fixture step), waits for the port,
//                           writes <dir>/params ("port=N")
//   http_echo stop <dir>    stops the server started by "start"
// Answers (any method):
//   /echo     the request's body as a plain body (Content-Length)
//   /chunked  the request's body in chunks of "size" bytes (query, default 7)
//   /last     the record of the request before this one on the same connection
// A record is the request as received: "METHOD target VERSION" CR LF, each header as
// "name: value" CR LF (in the library's order, by name), CR LF, the body.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Record(const httplib::Request& req) {
  std::string r = req.method + " " + req.target + " " + req.version + "\r\n";
  for (const auto& [name, value] : req.headers) {
    // The library adds the connection's addresses as headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    r += name + ": " + value + "\r\n";
  }
  return r + "\r\n" + req.body;
}

int Serve(const fs::path& dir) {
  httplib::Server server;
  std::mutex mu;
  std::map<std::string, std::string> latest;  // connection -> its latest request's record
  auto connection = [](const httplib::Request& req) {
    return req.remote_addr + ":" + std::to_string(req.remote_port);
  };
  auto record = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    if (latest.size() > 1024) latest.clear();  // bounded: old connections are forgotten
    latest[connection(req)] = Record(req);
  };
  auto type_of = [](const httplib::Request& req) {
    return req.has_header("Content-Type") ? req.get_header_value("Content-Type")
                                          : std::string("text/plain");
  };
  const auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content(req.body, type_of(req).c_str());
  };
  const auto chunked = [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    size_t size = 7;
    if (req.has_param("size"))
      size = std::max<long>(1, std::atol(req.get_param_value("size").c_str()));
    auto body = std::make_shared<std::string>(req.body);
    res.set_chunked_content_provider(
        type_of(req).c_str(), [body, size](size_t offset, httplib::DataSink& sink) {
          if (offset < body->size()) {
            sink.write(body->data() + offset, std::min(size, body->size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
  };
  const auto previous = [&](const httplib::Request& req, httplib::Response& res) {
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(mu);
      answer = latest[connection(req)];
    }
    record(req);
    res.set_content(answer, "text/plain");
  };
  for (const char* path : {"/echo", "/chunked", "/last"}) {
    const std::string p = path;
    auto handler = p == "/echo"      ? httplib::Server::Handler(echo)
                   : p == "/chunked" ? httplib::Server::Handler(chunked)
                                     : httplib::Server::Handler(previous);
    server.Get(path, handler);
    server.Post(path, handler);
    server.Put(path, handler);
  }
  server.set_keep_alive_max_count(1000);  // /last needs the same connection
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "http_echo: cannot bind\n";
    return 1;
  }
  {
    const fs::path tmp = dir / "port.tmp";
    std::ofstream(tmp) << port << "\n";
    fs::rename(tmp, dir / "port");
  }
  std::cout << "port " << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}

int Start(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = (dir / "http_echo.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // outlives this step
  std::string program = fs::read_symlink("/proc/self/exe").string(), mode = "serve",
              where = dir.string();
  char* argv[] = {program.data(), mode.data(), where.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pid < 0) {
    std::cerr << "http_echo: cannot start\n";
    return 1;
  }
  std::ofstream(dir / "pid") << pid << "\n";
  // Waits for the port file (the server writes it once bound), up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dir / "port");
    int port = 0;
    if (in >> port && port > 0) {
      httplib::Client probe("127.0.0.1", port);
      probe.set_connection_timeout(1, 0);
      if (probe.Get("/echo")) {
        std::ofstream(dir / "params") << "port=" << port << "\n";  // luac_run --params @FILE
        std::cout << "http_echo on 127.0.0.1:" << port << "\n";
        return 0;
      }
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cerr << "http_echo: no answer\n";
  kill(pid, SIGTERM);
  return 1;
}

int Stop(const fs::path& dir) {
  std::ifstream in(dir / "pid");
  pid_t pid = 0;
  if (in >> pid && pid > 0) {
    kill(pid, SIGTERM);
    // Not our child (started by the start step): wait until it is gone, up to 5 s.
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string p, name, state;
      if (!(stat >> p >> name >> state) || state == "Z") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc == 3 ? argv[1] : "";
  if (cmd == "serve") return Serve(argv[2]);
  if (cmd == "start") return Start(argv[2]);
  if (cmd == "stop") return Stop(argv[2]);
  std::cerr << "usage: http_echo serve|start|stop <dir>\n";
  return 2;
}
