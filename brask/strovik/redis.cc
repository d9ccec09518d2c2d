/*
 * Runs Redis commands over hiredis on pooled connections and turns the replies into typed results.
 * A typical wrapper calls Do, which holds a connection through a Borrowed guard, sends the command
 * and copies the reply into a Reply; a converter such as Int64 or String then shapes the outcome.
 * Pool connects lazily, tests idle connections before reuse and can cap how many are open. Because
 * each call borrows afresh, consecutive calls may use different connections, so state tied to one
 * connection, such as an open MULTI, cannot be relied on between calls.
 */
#include "brask/strovik/redis.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>

namespace brask::strovik {

using base::Result;
using base::Status;

// The converters return this when a value was expected and the reply is nil, so GetString on an
// absent key fails, while Get hands back the nil reply itself.
const Status& ErrNil() {
  static const Status s("nil returned");
  return s;
}

// Borrow fails with this at once when the limit is reached; it does not wait for a connection to
// be returned.
const Status& ErrPoolExhausted() {
  static const Status s("connection pool exhausted");
  return s;
}

namespace {

// redisFree also closes the socket, so resetting a Context is all it takes to disconnect.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

Status ContextError(const redisContext* c) {
  // The fallback keeps the failure from having an empty text when hiredis left no message.
  return Status(c->errstr[0] ? c->errstr : "connection error");
}

// Converts a reply; an error reply becomes the failure.
Result<Reply> Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_ERROR:
      return Status(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kBulk;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      for (size_t i = 0; i < r->elements; ++i) {
        // The recursion handles nested arrays. Only an error reply fails to convert, so one failed
        // element does not lose the others.
        auto e = Convert(r->element[i]);
        // An error inside an array (a failed command of a transaction) is kept as its text.
        out.elements.push_back(e.ok() ? *e : Reply{Reply::Kind::kBulk, e.status().text(), 0, {}});
      }
      break;
    default:
      // Nil and any type not listed above end up here, and the typed converters then report
      // ErrNil.
      out.kind = Reply::Kind::kNil;
  }
  return out;
}

// Sends one command and reads its reply on c.
Result<Reply> Command(redisContext* c, std::string_view cmd, const Redis::Args& args) {
  // Lengths travel beside the pointers, so arguments may contain zero bytes and cmd need not be
  // zero-terminated. The pointers refer to the caller's strings, which must outlive the call.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.push_back(cmd.data());
  lens.push_back(cmd.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  // A null reply means the connection itself failed, and hiredis keeps that error in c, where
  // Return looks for it. An error reply from the server is not null and leaves the connection
  // usable.
  if (!r) return ContextError(c);
  // Convert copies the texts, so the hiredis reply can be freed before the result is returned.
  auto out = Convert(r);
  freeReplyObject(r);
  return out;
}

}  // namespace

// The connection pool. Lock: mu_ guards idle_ and active_; no network call runs under it.
class Pool {
 public:
  // Has one owner at a time, either idle_ or a borrower. That is why its context can be used
  // without holding mu_.
  struct Conn {
    Context ctx;
    std::chrono::steady_clock::time_point returned;  // when it was last given back
    int pending = 0;                                 // queued commands whose replies are unread
  };

  Pool(PoolSettings s, std::string password) : s_(std::move(s)), password_(std::move(password)) {}

  const PoolSettings& settings() const { return s_; }

  // Hands out the most recently returned connection that is fresh enough and answers PING,
  // discarding the others it meets on the way. With no idle connection left it dials a new one.
  Result<std::unique_ptr<Conn>> Borrow() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard lk(mu_);
        if (idle_.empty()) {
          // active_ counts idle connections too, but this test is reached only when none is idle.
          // With max_active 2 and two connections borrowed, a third Borrow fails; a max_active of
          // 0 or less means no limit.
          if (s_.max_active > 0 && active_ >= s_.max_active) return ErrPoolExhausted();
          // The slot is claimed under the lock before dialling. Otherwise two threads could both
          // pass the limit test and open one connection too many.
          ++active_;
          break;
        }
        c = std::move(idle_.front());
        idle_.pop_front();
      }
      const bool too_old = s_.idle_timeout.count() > 0 &&
                           std::chrono::steady_clock::now() - c->returned > s_.idle_timeout;
      // The lock is already released, so a slow PING does not hold up other threads. An
      // idle_timeout of 0 turns off the age test but not the PING.
      if (!too_old && Command(c->ctx.get(), "PING", {}).ok()) return c;
      // The socket is closed before its slot is freed, so another thread cannot dial in its place
      // while it is still open.
      c.reset();
      Release();
    }
    auto c = Dial();
    // Gives back the slot claimed above; without this, failed dials would use up max_active for
    // good.
    if (!c.ok()) Release();
    return c;
  }

  // Takes ownership and either keeps the connection idle or closes it. Unread replies are drained
  // first, since the next borrower would otherwise read them as answers to its own commands.
  void Return(std::unique_ptr<Conn> c) {
    redisContext* ctx = c->ctx.get();
    for (; c->pending > 0 && ctx->err == 0; --c->pending) {
      void* r = nullptr;
      // redisGetReply also writes out queued commands before it reads, so this is where a command
      // from Send reaches the server. A failure sets err, which ends the loop.
      if (redisGetReply(ctx, &r) == REDIS_OK) freeReplyObject(r);
    }
    if (ctx->err != 0) {
      c.reset();
      Release();
      return;
    }
    c->returned = std::chrono::steady_clock::now();
    // Declared outside the locked block so that the surplus connection is closed after mu_ is
    // released.
    std::unique_ptr<Conn> extra;
    {
      std::lock_guard lk(mu_);
      idle_.push_front(std::move(c));
      // The back holds the connection idle for longest. With max_idle 3, a fourth idle connection
      // pushes out the oldest; with max_idle 0, the one just added is itself removed and closed.
      if (static_cast<int>(idle_.size()) > s_.max_idle) {
        extra = std::move(idle_.back());
        idle_.pop_back();
        --active_;
      }
    }
  }

  // A connection that is not given back (a failed dial, a broken connection).
  void Release() {
    std::lock_guard lk(mu_);
    // Must run exactly once for each connection that leaves the pool this way: a missed call loses
    // a slot, and a second call lets the pool exceed max_active.
    --active_;
  }

 private:
  // Connects, authenticates if there is a password and selects the database. It does not touch
  // active_; Borrow counts the slot and undoes the count on failure.
  Result<std::unique_ptr<Conn>> Dial() {
    // Splitting at the last colon lets a bracketed IPv6 address work: "[::1]:6380" gives host
    // "[::1]", whose brackets are removed below, and port 6380. Without a colon the port stays
    // 6379.
    const auto colon = s_.addr.rfind(':');
    std::string host = colon == std::string::npos ? s_.addr : s_.addr.substr(0, colon);
    int port = 6379;
    if (colon != std::string::npos) {
      const std::string p = s_.addr.substr(colon + 1);
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      // The number must fill the whole text after the colon, so "host:" and "host:63x" are refused
      // instead of being read in part.
      if (ec != std::errc() || ptr != p.data() + p.size() || port < 0 || port > 65535)
        return Status("dial tcp " + s_.addr + ": invalid port");
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    const auto ms = s_.net_wait.count();
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    Context ctx(redisConnectWithTimeout(host.c_str(), port, tv));
    if (!ctx) return Status("dial tcp " + s_.addr + ": out of memory");
    // hiredis reports a failed connect through err on a non-null context; ctx frees it on this
    // return.
    if (ctx->err) return Status("dial tcp " + s_.addr + ": " + ContextError(ctx.get()).text());
    // Applies the same limit to later reads and writes, so a stalled server makes a command fail
    // rather than hang.
    if (redisSetTimeout(ctx.get(), tv) != REDIS_OK) return ContextError(ctx.get());
    // AUTH has to come first, because a server that requires a password refuses SELECT until then.
    if (!password_.empty()) {
      auto r = Command(ctx.get(), "AUTH", {password_});
      if (!r.ok()) return r.status();
    }
    // Sent for database 0 as well, so each new connection starts in the configured database.
    auto r = Command(ctx.get(), "SELECT", {std::to_string(s_.db)});
    if (!r.ok()) return r.status();
    auto c = std::make_unique<Conn>();
    c->ctx = std::move(ctx);
    return c;
  }

  const PoolSettings s_;
  const std::string password_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Conn>> idle_;  // guarded by mu_; most recently returned first
  int active_ = 0;                          // guarded by mu_; open connections, idle included
};

namespace {

// Borrows a connection for the life of the guard.
class Borrowed {
 public:
  // A failed borrow is kept in conn_ rather than thrown. Callers must check status() before using
  // conn(), which dereferences the connection unconditionally.
  explicit Borrowed(Pool& p) : pool_(p), conn_(p.Borrow()) {}
  ~Borrowed() {
    // A failed borrow holds no connection, and Borrow has already settled its slot, so there is
    // nothing to return.
    if (conn_.ok() && *conn_) pool_.Return(std::move(*conn_));
  }
  Status status() const { return conn_.status(); }
  Pool::Conn& conn() { return **conn_; }

 private:
  Pool& pool_;
  Result<std::unique_ptr<Pool::Conn>> conn_;
};

// Reply conversions.
Result<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  // The whole text must be a decimal integer in range: "-12" is accepted, while "1.5", " 12",
  // "+12" and a value beyond 64 bits are errors.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
    return Status("cannot convert " + base::Quote(s) + " to an integer");
  return v;
}

// Accepts both an integer reply, as from INCR, and a number stored as text, as from GET. A failure
// already in r passes through unchanged, which lets wrappers nest Do directly inside a converter.
Result<int64_t> Int64(const Result<Reply>& r) {
  if (!r.ok()) return r.status();
  switch (r->kind) {
    case Reply::Kind::kInteger:
      return r->integer;
    case Reply::Kind::kBulk:
      return ParseInt(r->str);
    case Reply::Kind::kNil:
      return ErrNil();
    default:
      return Status("unexpected reply type for an integer");
  }
}

Result<int> Int(const Result<Reply>& r) {
  auto v = Int64(r);
  if (!v.ok()) return v.status();
  // Checked before the cast, so 2147483648 is an error and not a wrapped negative number.
  if (*v < INT32_MIN || *v > INT32_MAX)
    return Status("integer out of range: " + std::to_string(*v));
  return static_cast<int>(*v);
}

// Any nonzero integer is true. Text must match one of the listed spellings exactly, so "yes" or
// "tRUE" is an error rather than false.
Result<bool> Bool(const Result<Reply>& r) {
  if (!r.ok()) return r.status();
  switch (r->kind) {
    case Reply::Kind::kInteger:
      return r->integer != 0;
    case Reply::Kind::kBulk: {
      static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      for (const char* w : kTrue)
        if (r->str == w) return true;
      for (const char* w : kFalse)
        if (r->str == w) return false;
      return Status("cannot convert " + base::Quote(r->str) + " to a boolean");
    }
    case Reply::Kind::kNil:
      return ErrNil();
    default:
      return Status("unexpected reply type for a boolean");
  }
}

// Status replies such as "OK" count as text, but an integer reply is refused, not formatted.
Result<std::string> String(const Result<Reply>& r) {
  if (!r.ok()) return r.status();
  switch (r->kind) {
    case Reply::Kind::kBulk:
    case Reply::Kind::kStatus:
      return r->str;
    case Reply::Kind::kNil:
      return ErrNil();
    default:
      return Status("unexpected reply type for a text");
  }
}

Result<std::vector<std::string>> Strings(const Result<Reply>& r) {
  if (!r.ok()) return r.status();
  if (r->kind == Reply::Kind::kNil) return ErrNil();
  if (r->kind != Reply::Kind::kArray) return Status("unexpected reply type for a list of texts");
  std::vector<std::string> out;
  for (const auto& e : r->elements) {
    // Integers are written in decimal. A nil element has no text and becomes an empty string, so
    // the list keeps its length and positions.
    if (e.kind == Reply::Kind::kInteger)
      out.push_back(std::to_string(e.integer));
    else
      out.push_back(e.str);
  }
  return out;
}

Result<Redis::ScoreMap> ToScoreMap(const Result<Reply>& r) {
  if (!r.ok()) return r.status();
  if (r->kind == Reply::Kind::kNil) return ErrNil();
  if (r->kind != Reply::Kind::kArray) return Status("unexpected reply type for a score map");
  if (r->elements.size() % 2 != 0) return Status("score map reply has an odd number of values");
  Redis::ScoreMap out;
  // Members and scores alternate: "a", "3", "b", "7" gives a=3 and b=7. An empty array gives an
  // empty map.
  for (size_t i = 0; i < r->elements.size(); i += 2) {
    // Scores must be whole numbers; a single score of 1.5 fails the entire conversion.
    auto score = Int64(r->elements[i + 1]);
    if (!score.ok()) return score.status();
    out[r->elements[i].str] = *score;
  }
  return out;
}

// Drops the reply and keeps only success or failure, so deleting an absent key, which the server
// answers with 0, counts as success.
Status ErrorOnly(const Result<Reply>& r) { return r.status(); }

// Get and Hget: a nil reply is a value, not an error.
Result<Reply> Raw(Result<Reply> r) { return r; }

std::string S(int64_t v) { return std::to_string(v); }

}  // namespace

const PoolSettings& Redis::Settings() const { return Pool_->settings(); }

Result<Reply> Redis::Do(std::string_view cmd, const Args& args) {
  Borrowed b(*Pool_);
  if (!b.status().ok()) return b.status();
  // The result is complete before b is destroyed, so the connection goes back only after its reply
  // has been read.
  return Command(b.conn().ctx.get(), cmd, args);
}

// Queues a command without waiting for its answer here. The status covers borrowing and queueing
// only; the reply is read and dropped when b returns the connection.
Status Redis::Send(std::string_view cmd, const Args& args) {
  Borrowed b(*Pool_);
  if (!b.status().ok()) return b.status();
  std::vector<const char*> argv{cmd.data()};
  std::vector<size_t> lens{cmd.size()};
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisContext* c = b.conn().ctx.get();
  if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
      REDIS_OK)
    return ContextError(c);
  // Return relies on this count to know how many replies to drain.
  ++b.conn().pending;
  return base::OkStatus();
}

Status Redis::Flush() {
  Borrowed b(*Pool_);
  if (!b.status().ok()) return b.status();
  redisContext* c = b.conn().ctx.get();
  int done = 0;
  // One write may take only part of the buffer; done becomes nonzero once it is empty.
  while (!done)
    if (redisBufferWrite(c, &done) != REDIS_OK) return ContextError(c);
  return base::OkStatus();
}

// Blocks while printing messages to stdout, and keeps its connection throughout. With max_active
// 1, other commands meanwhile fail with ErrPoolExhausted. Only a failure to borrow or to queue
// gives a failed status; a later read error is printed and ends the loop with success.
Status Redis::Subscribe(const Args& channels) {
  Borrowed b(*Pool_);
  if (!b.status().ok()) return b.status();
  redisContext* c = b.conn().ctx.get();
  std::vector<const char*> argv{"SUBSCRIBE"};
  // The length of "SUBSCRIBE", which must change if the word does.
  std::vector<size_t> lens{9};
  for (const auto& a : channels) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
      REDIS_OK)
    return ContextError(c);
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) {
      std::printf("error: %s\n", ContextError(c).text().c_str());
      return base::OkStatus();
    }
    auto r = Convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    if (!r.ok()) {
      std::printf("error: %s\n", r.status().text().c_str());
      return base::OkStatus();
    }
    const auto& e = r->elements;
    if (r->kind != Reply::Kind::kArray || e.empty()) continue;
    const std::string& kind = e[0].str;
    // The first element names the kind of push. The size is checked with it, so the later elements
    // can be indexed.
    if (kind == "message" && e.size() == 3) {
      std::printf("Message: %s %s\n", e[1].str.c_str(), e[2].str.c_str());
    } else if (kind == "pmessage" && e.size() == 4) {
      std::printf("PMessage: %s %s %s\n", e[1].str.c_str(), e[2].str.c_str(), e[3].str.c_str());
    } else if ((kind == "subscribe" || kind == "unsubscribe" || kind == "psubscribe" ||
                kind == "punsubscribe") &&
               e.size() == 3) {
      std::printf("Subscription: %s %s %lld\n", kind.c_str(), e[1].str.c_str(),
                  static_cast<long long>(e[2].integer));
      // The third element is the number of subscriptions left; at zero no further messages can
      // come.
      if (e[2].integer == 0) return base::OkStatus();
    }
    // Shows each message at once even when stdout is a pipe or file and therefore fully buffered.
    std::fflush(stdout);
  }
}

// The command family: one thin wrapper over Do per command.
Result<bool> Redis::Exists(const std::string& k) { return Bool(Do("EXISTS", {k})); }
Status Redis::Del(const std::string& k) { return ErrorOnly(Do("DEL", {k})); }
Status Redis::Expire(const std::string& k, int64_t s) { return ErrorOnly(Do("EXPIRE", {k, S(s)})); }
Status Redis::PExpire(const std::string& k, int64_t ms) {
  return ErrorOnly(Do("PEXPIRE", {k, S(ms)}));
}
Status Redis::Persist(const std::string& k) { return ErrorOnly(Do("PERSIST", {k})); }
// A key that is absent or has no expiry yields a negative number from the server, not ErrNil.
Result<int64_t> Redis::Ttl(const std::string& k) { return Int64(Do("TTL", {k})); }
Result<int64_t> Redis::PTtl(const std::string& k) { return Int64(Do("PTTL", {k})); }
Status Redis::Rename(const std::string& k, const std::string& n) {
  return ErrorOnly(Do("RENAME", {k, n}));
}
// Lets the caller tell an absent key from a failure by looking at the reply's kind.
Result<Reply> Redis::Get(const std::string& k) { return Raw(Do("GET", {k})); }
Result<std::string> Redis::GetString(const std::string& k) { return String(Do("GET", {k})); }
Result<int> Redis::GetInt(const std::string& k) { return Int(Do("GET", {k})); }
Result<int64_t> Redis::GetInt64(const std::string& k) { return Int64(Do("GET", {k})); }
Result<bool> Redis::GetBool(const std::string& k) { return Bool(Do("GET", {k})); }
Result<int64_t> Redis::Incr(const std::string& k) { return Int64(Do("INCR", {k})); }
Result<int64_t> Redis::IncrBy(const std::string& k, int64_t a) {
  return Int64(Do("INCRBY", {k, S(a)}));
}
Result<int64_t> Redis::Decr(const std::string& k) { return Int64(Do("DECR", {k})); }
Result<int64_t> Redis::DecrBy(const std::string& k, int64_t a) {
  return Int64(Do("DECRBY", {k, S(a)}));
}
Result<bool> Redis::Hexists(const std::string& k, const std::string& f) {
  return Bool(Do("HEXISTS", {k, f}));
}
Result<Reply> Redis::Hget(const std::string& k, const std::string& f) {
  return Raw(Do("HGET", {k, f}));
}
Result<std::string> Redis::HgetString(const std::string& k, const std::string& f) {
  return String(Do("HGET", {k, f}));
}
Result<int> Redis::HgetInt(const std::string& k, const std::string& f) {
  return Int(Do("HGET", {k, f}));
}
Result<int64_t> Redis::HgetInt64(const std::string& k, const std::string& f) {
  return Int64(Do("HGET", {k, f}));
}
Result<bool> Redis::HgetBool(const std::string& k, const std::string& f) {
  return Bool(Do("HGET", {k, f}));
}
Status Redis::Hdel(const std::string& k, const std::string& f) {
  return ErrorOnly(Do("HDEL", {k, f}));
}
// The list is sent as it stands, so the key must come first, followed by the values: {"k", "a",
// "b"}. The other wrappers that take Args likewise expect the server's own argument order.
Status Redis::Lpush(const Args& a) { return ErrorOnly(Do("LPUSH", a)); }
Result<std::string> Redis::LpopString(const std::string& k) { return String(Do("LPOP", {k})); }
Result<int64_t> Redis::Llen(const std::string& k) { return Int64(Do("LLEN", {k})); }
// Both ends are inclusive and negative positions count from the tail, so 0 and -1 fetch the whole
// list.
Result<std::vector<std::string>> Redis::LrangeString(const std::string& k, int64_t s, int64_t e) {
  return Strings(Do("LRANGE", {k, S(s), S(e)}));
}
Status Redis::Rpush(const Args& a) { return ErrorOnly(Do("RPUSH", a)); }
Result<std::string> Redis::RpopString(const std::string& k) { return String(Do("RPOP", {k})); }
Status Redis::Sadd(const Args& a) { return ErrorOnly(Do("SADD", a)); }
Result<int64_t> Redis::Scard(const std::string& k) { return Int64(Do("SCARD", {k})); }
Result<bool> Redis::Sismember(const std::string& k, const std::string& m) {
  return Bool(Do("SISMEMBER", {k, m}));
}
Result<std::vector<std::string>> Redis::Smembers(const std::string& k) {
  return Strings(Do("SMEMBERS", {k}));
}
Result<std::string> Redis::Spop(const std::string& k) { return String(Do("SPOP", {k})); }
Status Redis::Srem(const Args& a) { return ErrorOnly(Do("SREM", a)); }
Result<std::vector<std::string>> Redis::Sunion(const Args& a) { return Strings(Do("SUNION", a)); }
Status Redis::Suionstrore(const Args& a) { return ErrorOnly(Do("SUNIONSTORE", a)); }
Result<std::vector<std::string>> Redis::Sdiff(const Args& a) { return Strings(Do("SDIFF", a)); }
Status Redis::Sdiffstore(const Args& a) { return ErrorOnly(Do("SDIFFSTORE", a)); }
Status Redis::Smove(const Args& a) { return ErrorOnly(Do("SMOVE", a)); }
Status Redis::Zadd(const Args& a) { return ErrorOnly(Do("ZADD", a)); }
Result<int64_t> Redis::Zcard(const std::string& k) { return Int64(Do("ZCARD", {k})); }
// The bounds are text so that callers can pass forms such as "-inf" or the exclusive "(5".
Result<int64_t> Redis::Zcount(const std::string& k, const std::string& lo, const std::string& hi) {
  return Int64(Do("ZCOUNT", {k, lo, hi}));
}
Result<Redis::ScoreMap> Redis::Zrange(const std::string& k, int64_t f, int64_t t) {
  // WITHSCORES is required: without it the reply holds members alone, and ToScoreMap would try to
  // read every second member as a score.
  return ToScoreMap(Do("ZRANGE", {k, S(f), S(t), "WITHSCORES"}));
}
Result<Redis::ScoreMap> Redis::ZrangeByScore(const std::string& k, const std::string& f,
                                             const std::string& t, int64_t o, int64_t c) {
  // LIMIT skips o entries and returns at most c; a negative c returns all the rest.
  return ToScoreMap(Do("ZRANGEBYSCORE", {k, f, t, "WITHSCORES", "LIMIT", S(o), S(c)}));
}
Result<Redis::ScoreMap> Redis::Zrevrange(const std::string& k, int64_t f, int64_t t) {
  return ToScoreMap(Do("ZREVRANGE", {k, S(f), S(t), "WITHSCORES"}));
}
Result<Redis::ScoreMap> Redis::ZrevrangeByScore(const std::string& k, const std::string& f,
                                                const std::string& t, int64_t o, int64_t c) {
  // This command takes the upper bound first, so f is the maximum and t the minimum, the reverse
  // of ZrangeByScore.
  return ToScoreMap(Do("ZREVRANGEBYSCORE", {k, f, t, "WITHSCORES", "LIMIT", S(o), S(c)}));
}
// An absent member gives ErrNil, and a fractional score fails to convert.
Result<int64_t> Redis::Zscore(const std::string& k, const std::string& m) {
  return Int64(Do("ZSCORE", {k, m}));
}
Result<int64_t> Redis::Zrank(const std::string& k, const std::string& m) {
  return Int64(Do("ZRANK", {k, m}));
}
Result<int64_t> Redis::Zrevrank(const std::string& k, const std::string& m) {
  return Int64(Do("ZREVRANK", {k, m}));
}
Status Redis::Zrem(const Args& a) { return ErrorOnly(Do("ZREM", a)); }
Status Redis::ZremRangeByRank(const std::string& k, int64_t s, int64_t e) {
  return ErrorOnly(Do("ZREMRANGEBYRANK", {k, S(s), S(e)}));
}
Status Redis::ZremRangeByScore(const std::string& k, const std::string& lo, const std::string& hi) {
  return ErrorOnly(Do("ZREMRANGEBYSCORE", {k, lo, hi}));
}
Result<int> Redis::Publish(const std::string& ch, const std::string& m) {
  return Int(Do("PUBLISH", {ch, m}));
}

Status Redis::Hmset(const std::string& key, const nlohmann::json& record) {
  if (!record.is_object()) return Status("Hmset: the record is not an object");
  Args args{key};
  for (const auto& [name, value] : record.items()) {
    args.push_back(name);
    // Strings are stored bare, without JSON quotes, and other values as JSON text: true becomes
    // "true" and [1,2] becomes "[1,2]". HgetAll decodes these forms by the type of the target
    // field.
    args.push_back(value.is_string() ? value.get<std::string>() : value.dump());
  }
  return ErrorOnly(Do("HMSET", args));
}

Status Redis::Hmset(const std::string& key, const std::map<std::string, std::string>& m) {
  // With an empty map only the key is sent, which the server rejects as a wrong number of
  // arguments.
  Args args{key};
  for (const auto& [k, v] : m) {
    args.push_back(k);
    args.push_back(v);
  }
  return ErrorOnly(Do("HMSET", args));
}

// Uses record as the template: its existing fields decide what is read and as which type. Given
// {"n":0,"on":false}, a hash with n=7, on=1 and x=y sets n to 7 and on to true and ignores x. An
// absent key gives an empty reply, so record stays unchanged and the status is ok. Fields set
// before a decoding failure keep their new values.
Status Redis::HgetAll(const std::string& key, nlohmann::json& record) {
  auto r = Do("HGETALL", {key});
  if (!r.ok()) return r.status();
  if (r->kind != Reply::Kind::kArray) return Status("unexpected reply type for a record");
  if (r->elements.size() % 2 != 0) return Status("record reply has an odd number of values");
  for (size_t i = 0; i < r->elements.size(); i += 2) {
    const std::string& name = r->elements[i].str;
    const std::string& text = r->elements[i + 1].str;
    // The lookup must come before record[name], which would add a missing field.
    if (!record.is_object() || !record.contains(name)) continue;
    nlohmann::json& field = record[name];
    if (field.is_string()) {
      field = text;
    } else if (field.is_boolean()) {
      // Wraps the text as a bulk reply so that the spellings accepted by Bool apply here too.
      auto b = Bool(Reply{Reply::Kind::kBulk, text, 0, {}});
      if (!b.ok()) return b.status();
      field = *b;
    } else if (field.is_number_integer()) {
      auto v = ParseInt(text);
      if (!v.ok()) return v.status();
      field = *v;
    } else {
      // Covers floats, arrays, objects and nulls. With exceptions off, bad JSON gives a discarded
      // value, which is tested next.
      auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (v.is_discarded()) return Status("cannot decode field " + base::Quote(name));
      field = std::move(v);
    }
  }
  return base::OkStatus();
}

Result<std::shared_ptr<Redis>> NewRedisInst(const std::string& addr, const std::string& password,
                                            int maxIdle, int maxActive, int db,
                                            std::chrono::nanoseconds idleTimeout) {
  PoolSettings s;
  s.addr = addr;
  s.max_idle = maxIdle;
  s.max_active = maxActive;
  s.db = db;
  s.idle_timeout = idleTimeout;
  // net_wait is not set here, so it keeps the default of PoolSettings. Building the pool opens no
  // connection, so a wrong address or password shows up only at the first command.
  return NewRedisWithSettings(std::move(s), password);
}

std::shared_ptr<Redis> NewRedisWithSettings(PoolSettings settings, const std::string& password) {
  // The password goes to the pool separately and is not part of what Settings() returns.
  return std::make_shared<Redis>(std::make_shared<Pool>(std::move(settings), password));
}

}  // namespace brask::strovik
