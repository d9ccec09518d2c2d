// The Redis library against real servers (the strovik_redis fixture): what goes over the wire is
// read back through MONITOR, so the cases hold a resource lock and never run side by side.
#include "brask/strovik/redis.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"

namespace brask::strovik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Runs Redis instances against two live servers, an open one and one that wants a password, whose
// ports are read from files in the directory STROVIK_REDIS_DIR names. A wire case makes the
// instance, starts a Monitor, issues commands and compares the recorded lines; since an instance
// dials on its first borrow, the dialling commands fall inside the recording. Value cases write
// through one method and read back through another. Keys outlive a case on the server, so cases
// use their own key prefixes and delete first where old data would matter. With the variable unset
// or the file unreadable the port is 0, and the first connection fails.
int PortFile(const char* name) {
  const char* dir = std::getenv("STROVIK_REDIS_DIR");
  int port = 0;
  if (dir) std::ifstream(std::string(dir) + "/" + name) >> port;
  return port;
}
std::string Addr() { return "127.0.0.1:" + std::to_string(PortFile("port")); }
std::string AuthAddr() { return "127.0.0.1:" + std::to_string(PortFile("auth_port")); }
// With the variable unset this is empty, which both Raw and the pool take as "send no AUTH".
std::string Password() {
  const char* p = std::getenv("STROVIK_REDIS_PASSWORD");
  return p ? p : "";
}

// A raw connection of the test itself.
struct Raw {
  // AUTH has to be the first command, because a server with a password refuses the others until
  // then. Its reply is dropped, so a bad password shows only in what a later command returns.
  explicit Raw(int port, const std::string& password = "") {
    c = redisConnect("127.0.0.1", port);
    if (!password.empty()) Do({"AUTH", password});
  }
  ~Raw() { redisFree(c); }
  // Passes explicit lengths, so words may hold blanks or zero bytes. The pointers refer into args,
  // which lives until the call returns. The caller owns the reply and frees it; it is null when
  // the connection failed.
  redisReply* Cmd(std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  }
  void Do(std::vector<std::string> args) {
    if (auto* r = Cmd(std::move(args))) freeReplyObject(r);
  }
  redisContext* c;
};

// Records the commands a server receives from other clients, from its start until Stop.
class Monitor {
 public:
  // Waits for the reply to MONITOR, so recording has begun when the constructor returns and that
  // reply is not taken for a command by Stop.
  explicit Monitor(int port, const std::string& password = "")
      : port_(port), pw_(password), raw_(port, password) {
    raw_.Do({"MONITOR"});
  }
  // The commands seen, each as its words joined by blanks, up to a marker sent now.
  std::vector<std::string> Stop() {
    const std::string marker =
        "monitor-marker-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    // Sent on a second connection, since raw_ is now a one-way stream. The server reports commands
    // in the order it handles them, so what finished before this ECHO stands before the marker.
    Raw(port_, pw_).Do({"ECHO", marker});
    std::vector<std::string> out;
    for (;;) {
      void* r = nullptr;
      // Blocks until the next line comes; a connection error ends the loop with the commands
      // gathered so far.
      if (redisGetReply(raw_.c, &r) != REDIS_OK) break;
      std::string line(static_cast<redisReply*>(r)->str, static_cast<redisReply*>(r)->len);
      freeReplyObject(r);
      // 1700000000.123456 [0 127.0.0.1:5555] "SET" "k" "v"
      const auto q = line.find("] ");
      // Skips the bracket and the blank after it, so the time, database and client address, which
      // differ from run to run, never reach the comparison.
      std::string words = q == std::string::npos ? line : line.substr(q + 2);
      std::string cmd;
      bool in = false;
      // Copies only what stands between quotes and adds a blank at each closing quote: "SET" "k"
      // "v" becomes SET k v plus one trailing blank, which is removed after the loop.
      for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == '"') {
          in = !in;
          if (!in) cmd += ' ';
        } else if (in) {
          // Drops the backslash and takes the next character as it is, so an escaped quote inside
          // a value does not end the word.
          if (words[i] == '\\' && i + 1 < words.size()) ++i;
          cmd += words[i];
        }
      }
      if (!cmd.empty()) cmd.pop_back();
      if (cmd.find(marker) != std::string::npos) break;
      out.push_back(cmd);
    }
    // Drop what the marker connection sent before its ECHO.
    if (!pw_.empty() && !out.empty() && out.back().rfind("AUTH", 0) == 0) out.pop_back();
    return out;
  }

 private:
  int port_;
  std::string pw_;
  Raw raw_;
};

// Up to 10 idle connections are kept whatever their age, so commands issued one after another
// reuse the same connection. max_active 0 sets no limit.
std::shared_ptr<Redis> Inst(const std::string& addr, const std::string& pw = "", int db = 0,
                            int max_active = 0) {
  auto r = NewRedisInst(addr, pw, 10, max_active, db, 0s);
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(RedisWire, NoServerSucceedsAtCreationAndFailsOnFirstCommand) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one; getsockname then tells which.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);  // nothing listens there now
  auto r = NewRedisInst("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "", 1, 1, 0, 0s);
  ASSERT_TRUE(r.ok());
  auto got = (*r)->GetString("k");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().text(), HasSubstr("dial tcp"));
  // A caller must be able to tell an unreachable server from a missing key.
  EXPECT_NE(got.status(), ErrNil());
}

TEST(RedisWire, NewConnectionSelectsAndEveryIdleBorrowPingsFirst) {
  struct Case {
    int db;
    std::vector<std::string> want;
  };
  // Three commands give six lines: Set finds the pool empty and dials, so SELECT comes first and
  // no PING; GetString and Del each take the idle connection and ping it. Database 0 is selected
  // explicitly too.
  const Case cases[] = {
      {0, {"SELECT 0", "SET wire:k v", "PING", "GET wire:k", "PING", "DEL wire:k"}},
      {3, {"SELECT 3", "SET wire:k v", "PING", "GET wire:k", "PING", "DEL wire:k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    auto r = Inst(Addr(), "", c.db);
    Monitor m(PortFile("port"));
    ASSERT_TRUE(r->Set("wire:k", "v").ok());
    ASSERT_TRUE(r->GetString("wire:k").ok());
    ASSERT_TRUE(r->Del("wire:k").ok());
    EXPECT_THAT(m.Stop(), ElementsAreArray(c.want));
  }
}

TEST(RedisWire, AuthIsSentOnlyWithAPassword) {
  {
    auto r = Inst(AuthAddr(), Password());
    Monitor m(PortFile("auth_port"), Password());
    ASSERT_TRUE(r->Set("auth:k", 1).ok());
    // The one AUTH is the instance's own: Monitor logs in before its MONITOR starts, and Stop
    // removes the login of the marker connection. The server hides the password in its MONITOR
    // output.
    EXPECT_THAT(m.Stop(), ElementsAre("AUTH (redacted)", "SELECT 0", "SET auth:k 1"));
  }
  {
    auto r = Inst(AuthAddr());
    auto got = r->Set("auth:k", 2);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status().text(), HasSubstr("NOAUTH"));
  }
  {
    auto r = Inst(AuthAddr(), "wrong");
    EXPECT_FALSE(r->Exists("auth:k").ok());
  }
  Monitor open(PortFile("port"));
  ASSERT_TRUE(Inst(Addr())->Exists("auth:k").ok());
  EXPECT_THAT(open.Stop(), ElementsAre("SELECT 0", "EXISTS auth:k"));
}

TEST(RedisPool, BusyMaxActiveFailsAtOnceAndFreesWhenReturned) {
  PoolSettings ps;
  ps.addr = Addr();
  ps.max_idle = 1;
  ps.max_active = 1;
  ps.net_wait = 60s;  // the blocking pop below waits for the test, not for the reply bound
  auto r = NewRedisWithSettings(ps, "");
  // A BLPOP timeout of 0 waits without limit, so the only connection stays borrowed until
  // something is pushed to pool:wake.
  std::thread blocked([&] { EXPECT_TRUE(r->Do("BLPOP", {"pool:wake", "0"}).ok()); });
  // However the test ends (a failed assertion returns early), the blocked call is woken and its
  // thread joined: a thread left joinable would abort the whole test program.
  struct Joiner {
    std::thread& t;
    // Runs before the thread's destructor, because joiner is declared after blocked. When the test
    // has already joined, nothing is pushed: a spare element would stay in the list and let the
    // BLPOP of a later run return at once.
    ~Joiner() {
      if (!t.joinable()) return;
      Raw(PortFile("port")).Do({"LPUSH", "pool:wake", "x"});
      t.join();
    }
  } joiner{blocked};
  // Once the blocking call holds the one connection (the server sees it waiting), a borrow fails
  // without waiting. Borrowing earlier could take the connection from the blocking call.
  Raw watch(PortFile("port"));
  // Asks over the test's own connection, since a command through r would compete for the single
  // slot.
  ASSERT_TRUE(base::Eventually([&] {
    redisReply* list = watch.Cmd({"CLIENT", "LIST"});
    const bool waiting = list && list->type == REDIS_REPLY_STRING &&
                         std::string(list->str, list->len).find("cmd=blpop") != std::string::npos;
    if (list) freeReplyObject(list);
    return waiting;
  }));
  EXPECT_EQ(r->Exists("pool:other").status(), ErrPoolExhausted());
  Raw(PortFile("port")).Do({"LPUSH", "pool:wake", "x"});
  blocked.join();
  // join shows that Do has returned, and Do gives the connection back before it returns, so this
  // borrow needs no polling.
  EXPECT_TRUE(r->Exists("pool:other").ok());
}

TEST(RedisPool, ReplyWaitIsBounded) {
  // A listener that never accepts: the kernel completes the handshake, nobody ever answers.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  PoolSettings ps;
  ps.addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ps.max_idle = 1;
  // The connect succeeds through the listen backlog, so the wait that runs out is the one for the
  // reply to SELECT, the first command on a new connection.
  ps.net_wait = 200ms;
  auto r = NewRedisWithSettings(ps, "");
  EXPECT_FALSE(r->Exists("k").ok());  // returns instead of hanging
  close(s);
}

struct Rec {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
  bool operator==(const Rec&) const = default;
};
// Must stand in Rec's namespace, where the JSON library looks up to_json and from_json by argument
// type. Reading needs all three members present; a missing one throws, which Decode turns into a
// Status.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Rec, name, count, tags)

TEST(RedisValues, RecordsTravelAsJson) {
  auto r = Inst(Addr());
  const Rec in{"n", 7, {"a", "b"}};
  ASSERT_TRUE(r->Set("val:rec", in).ok());
  // The JSON object keeps its keys sorted, so count comes before name although Rec declares them
  // the other way round.
  EXPECT_EQ(*r->GetString("val:rec"), R"({"count":7,"name":"n","tags":["a","b"]})");
  Rec out;
  ASSERT_TRUE(r->GetObject("val:rec", out).ok());
  EXPECT_EQ(out, in);
  ASSERT_TRUE(r->Set("val:bad", "{not json").ok());
  EXPECT_FALSE(r->GetObject("val:bad", out).ok());

  // Plain values go as their text and read back through the matching conversion.
  ASSERT_TRUE(r->Set("val:b", true).ok());
  EXPECT_EQ(*r->GetBool("val:b"), true);
  ASSERT_TRUE(r->Set("val:i", int64_t{-42}).ok());
  EXPECT_EQ(*r->GetInt64("val:i"), -42);
  ASSERT_TRUE(r->Set("val:f", 0.5).ok());
  EXPECT_EQ(*r->GetString("val:f"), "0.5");
  // The stored text 0.5 is refused as an integer and not cut down to 0.
  EXPECT_FALSE(r->GetInt("val:f").ok());
  ASSERT_TRUE(r->Hset("val:h", "f", in).ok());
  Rec hout;
  ASSERT_TRUE(r->HgetObject("val:h", "f", hout).ok());
  EXPECT_EQ(hout, in);

  ASSERT_TRUE(
      r->Hmset("val:rec2", nlohmann::json{{"name", "x"}, {"count", 3}, {"extra", "e"}}).ok());
  // The placeholder values give the types: the server returns the text 3 for count, and the
  // integer 0 here makes it the number 3.
  nlohmann::json rec = {{"name", ""}, {"count", 0}};
  ASSERT_TRUE(r->HgetAll("val:rec2", rec).ok());
  EXPECT_EQ(rec, (nlohmann::json{{"name", "x"}, {"count", 3}}));  // "extra" has no field
}

TEST(RedisValues, SortedSetRangesGiveScoreMaps) {
  auto r = Inst(Addr());
  ASSERT_TRUE(r->Del("z:k").ok());
  ASSERT_TRUE(r->Zadd({"z:k", "1", "a", "2", "b"}).ok());
  EXPECT_EQ(*r->Zrange("z:k", 0, -1), (Redis::ScoreMap{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(*r->Zrevrange("z:k", 0, 0), (Redis::ScoreMap{{"b", 2}}));
  // Offset 1 skips a, and the count of 5 is only an upper bound, so b alone is left.
  EXPECT_EQ(*r->ZrangeByScore("z:k", "-inf", "+inf", 1, 5), (Redis::ScoreMap{{"b", 2}}));
  EXPECT_EQ(*r->Zscore("z:k", "b"), 2);
  // Kept for last, since one fractional score makes every range that includes it fail as a whole,
  // with no partial map returned.
  ASSERT_TRUE(r->Zadd({"z:k", "1.5", "c"}).ok());
  EXPECT_FALSE(r->Zrange("z:k", 0, -1).ok());
  EXPECT_FALSE(r->Zscore("z:k", "c").ok());
  EXPECT_EQ(r->Zrank("z:k", "none").status(), ErrNil());
}

TEST(RedisValues, MissingValues) {
  auto r = Inst(Addr());
  ASSERT_TRUE(r->Del("miss:k").ok());
  ASSERT_TRUE(r->Del("miss:h").ok());
  struct Case {
    const char* what;
    base::Status got;
  };
  // The calls run while the array is built, so each status is taken before the first comparison.
  const Case nil_cases[] = {
      {"GetString", r->GetString("miss:k").status()},
      {"GetInt64", r->GetInt64("miss:k").status()},
      {"GetBool", r->GetBool("miss:k").status()},
      {"HgetString", r->HgetString("miss:h", "f").status()},
      {"HgetInt", r->HgetInt("miss:h", "f").status()},
      {"LpopString", r->LpopString("miss:k").status()},
      {"Spop", r->Spop("miss:k").status()},
  };
  for (const auto& c : nil_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, ErrNil());
  }
  // Get and Hget hand over the raw reply, so here nil is a successful value and the caller has to
  // look at kind.
  auto get = r->Get("miss:k");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->kind, Reply::Kind::kNil);
  auto hget = r->Hget("miss:h", "f");
  ASSERT_TRUE(hget.ok());
  EXPECT_EQ(hget->kind, Reply::Kind::kNil);
  EXPECT_EQ(*r->Exists("miss:k"), false);
  // The server answers LRANGE on a missing key with an empty array, not with nil, so there is no
  // ErrNil.
  EXPECT_TRUE(r->LrangeString("miss:k", 0, -1)->empty());
}

TEST(RedisValues, ListsSetsCountersAndPublish) {
  auto r = Inst(Addr());
  // Leftovers would shift the results: with c:n still at 4 from an earlier run, IncrBy by 5 would
  // return 9.
  for (const char* k : {"c:l", "c:s", "c:t", "c:n", "c:u"}) ASSERT_TRUE(r->Del(k).ok());
  ASSERT_TRUE(r->Rpush({"c:l", "a", "b"}).ok());
  ASSERT_TRUE(r->Lpush({"c:l", "z"}).ok());
  EXPECT_EQ(*r->LrangeString("c:l", 0, -1), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(*r->Llen("c:l"), 3);
  EXPECT_EQ(*r->RpopString("c:l"), "b");
  ASSERT_TRUE(r->Sadd({"c:s", "a", "b"}).ok());
  ASSERT_TRUE(r->Sadd({"c:t", "b", "c"}).ok());
  EXPECT_EQ(*r->Scard("c:s"), 2);
  EXPECT_EQ(*r->Sismember("c:s", "a"), true);
  // The order of the keys matters: {a, b} without {b, c} leaves a, while the reverse would leave
  // c.
  EXPECT_THAT(*r->Sdiff({"c:s", "c:t"}), ElementsAre("a"));
  // The first key is the destination; the union of {a, b} and {b, c} has three members.
  ASSERT_TRUE(r->Suionstrore({"c:u", "c:s", "c:t"}).ok());
  EXPECT_EQ(*r->Scard("c:u"), 3);
  EXPECT_EQ(*r->IncrBy("c:n", 5), 5);
  EXPECT_EQ(*r->Decr("c:n"), 4);
  ASSERT_TRUE(r->Expire("c:n", 100).ok());
  EXPECT_GT(*r->Ttl("c:n"), 0);
  EXPECT_EQ(*r->Publish("c:nobody", "m"), 0);
  EXPECT_THAT(r->Do("NOSUCHCOMMAND", {}).status().text(), HasSubstr("unknown command"));
}

TEST(RedisPool, SendIsFlushedWhenTheConnectionGoesBack) {
  auto r = Inst(Addr());
  ASSERT_TRUE(r->Del("send:k").ok());
  // An ok here means only that the command was queued and the connection returned; an error reply
  // from the server would be dropped.
  ASSERT_TRUE(r->Send("SET", {"send:k", "queued"}).ok());
  ASSERT_TRUE(r->Flush().ok());
  // The read borrows the connection that carried the SET, and a server handles one connection's
  // commands in order, so the value is there without polling.
  EXPECT_EQ(*r->GetString("send:k"), "queued");
}

}  // namespace
}  // namespace brask::strovik
