#pragma once
// brask/strovik/redis.h: the framework's thin Redis library. A Redis instance owns a pool of
// connections; every command method borrows one connection, sends one command, gives the
// connection back and converts the reply.
//
// Pool: a borrow takes the most recently returned idle connection and sends PING on it first
// (every time); a failed PING discards it and the pool tries the next idle one or dials. A new
// connection is dialled with bounded connect and reply waits (net_wait, 5 s), sends AUTH only when
// a password is set, and always sends SELECT with the database number. With maxActive (> 0)
// connections open and none idle a borrow fails at once (ErrPoolExhausted); it never waits.
// Idle connections beyond maxIdle are closed; with idleTimeout > 0 an idle connection older
// than that is closed when it would be borrowed.
//
// Thread-safety: every method may be called from any thread at the same time; the pool is
// guarded by its own mutex and a connection is used by one call at a time. Calls block for the
// network round trip (bounded by the 5 s reply wait); Subscribe blocks for the whole subscription.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/status.h"

namespace brask::strovik {

// A reply as the server sent it. Error replies never appear here: they come back as a Status.
struct Reply {
  enum class Kind { kNil, kStatus, kInteger, kBulk, kArray };
  Kind kind = Kind::kNil;
  std::string str;              // kStatus, kBulk
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray
};

// The reply was nil (missing key or field, empty pop, member not in the set).
const base::Status& ErrNil();
// maxActive connections are open and none is idle.
const base::Status& ErrPoolExhausted();

// Pool settings as NewRedisInst fixed them.
struct PoolSettings {
  std::string addr;
  int max_idle = 0;
  int max_active = 0;  // 0: no limit
  int db = 0;
  std::chrono::nanoseconds idle_timeout{0};  // 0: idle connections are kept whatever their age
  std::chrono::milliseconds net_wait{5000};  // connect and reply wait of every connection
};

class Pool;

// A value sent by Set, SetEx, PSetEx and Hset: texts, booleans ("1"/"0"), integers and floats as
// their text; anything else (a record with to_json, a container) as its JSON text.
template <typename T>
base::Result<std::string> ValueArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::string(v ? "1" : "0");
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return base::V(v);
  } else {
    try {
      return nlohmann::json(v).dump();
    } catch (const std::exception& e) {
      return base::Status(std::string("json: ") + e.what());
    }
  }
}

class Redis {
 public:
  using Args = std::vector<std::string>;
  using ScoreMap = std::map<std::string, int64_t>;

  explicit Redis(std::shared_ptr<Pool> pool) : Pool_(std::move(pool)) {}

  const PoolSettings& Settings() const;

  // Sends cmd with args on a borrowed connection and returns the reply.
  base::Result<Reply> Do(std::string_view cmd, const Args& args);
  // Queues cmd without waiting; giving the connection back flushes it and drops the reply.
  base::Status Send(std::string_view cmd, const Args& args);
  // Borrows a connection, flushes its output and gives it back.
  base::Status Flush();
  // Subscribes on one kept connection and prints every message on standard output until the
  // subscription ends or fails. Blocks the caller for the whole subscription.
  base::Status Subscribe(const Args& channels);

  // Keys.
  base::Result<bool> Exists(const std::string& key);
  base::Status Del(const std::string& key);
  base::Status Expire(const std::string& key, int64_t seconds);
  base::Status PExpire(const std::string& key, int64_t milliseconds);
  base::Status Persist(const std::string& key);
  base::Result<int64_t> Ttl(const std::string& key);
  base::Result<int64_t> PTtl(const std::string& key);
  base::Status Rename(const std::string& key, const std::string& new_key);
  // Strings. Get gives a nil reply (no error) for a missing key.
  base::Result<Reply> Get(const std::string& key);
  base::Result<std::string> GetString(const std::string& key);
  base::Result<int> GetInt(const std::string& key);
  base::Result<int64_t> GetInt64(const std::string& key);
  base::Result<bool> GetBool(const std::string& key);
  template <typename T>
  base::Status GetObject(const std::string& key, T& target) {
    return Decode(GetString(key), target);
  }
  template <typename T>
  base::Result<Reply> Set(const std::string& key, const T& value) {
    auto v = ValueArg(value);
    if (!v.ok()) return v.status();
    return Do("SET", {key, *v});
  }
  template <typename T>
  base::Result<Reply> SetEx(const std::string& key, const T& value, int64_t seconds) {
    auto v = ValueArg(value);
    if (!v.ok()) return v.status();
    return Do("SETEX", {key, std::to_string(seconds), *v});
  }
  template <typename T>
  base::Result<Reply> PSetEx(const std::string& key, const T& value, int64_t milliseconds) {
    auto v = ValueArg(value);
    if (!v.ok()) return v.status();
    return Do("PSETEX", {key, std::to_string(milliseconds), *v});
  }
  base::Result<int64_t> Incr(const std::string& key);
  base::Result<int64_t> IncrBy(const std::string& key, int64_t amount);
  base::Result<int64_t> Decr(const std::string& key);
  base::Result<int64_t> DecrBy(const std::string& key, int64_t amount);
  // Hashes. Hget gives a nil reply (no error) for a missing field.
  template <typename T>
  base::Result<Reply> Hset(const std::string& key, const std::string& field, const T& value) {
    auto v = ValueArg(value);
    if (!v.ok()) return v.status();
    return Do("HSET", {key, field, *v});
  }
  // A record is a JSON object: its member names and values (texts as they are, others as JSON).
  base::Status Hmset(const std::string& key, const nlohmann::json& record);
  base::Status Hmset(const std::string& key, const std::map<std::string, std::string>& m);
  base::Result<bool> Hexists(const std::string& key, const std::string& field);
  base::Result<Reply> Hget(const std::string& key, const std::string& field);
  base::Result<std::string> HgetString(const std::string& key, const std::string& field);
  base::Result<int> HgetInt(const std::string& key, const std::string& field);
  base::Result<int64_t> HgetInt64(const std::string& key, const std::string& field);
  base::Result<bool> HgetBool(const std::string& key, const std::string& field);
  template <typename T>
  base::Status HgetObject(const std::string& key, const std::string& field, T& target) {
    return Decode(HgetString(key, field), target);
  }
  // Stores each returned field into the member of the same name of record (a JSON object whose
  // members name the fields and give their types); names the record lacks are skipped.
  base::Status HgetAll(const std::string& key, nlohmann::json& record);
  base::Status Hdel(const std::string& key, const std::string& field);
  // Lists.
  base::Status Lpush(const Args& args);
  base::Result<std::string> LpopString(const std::string& key);
  base::Result<int64_t> Llen(const std::string& key);
  base::Result<std::vector<std::string>> LrangeString(const std::string& key, int64_t start,
                                                      int64_t end);
  base::Status Rpush(const Args& args);
  base::Result<std::string> RpopString(const std::string& key);
  // Sets.
  base::Status Sadd(const Args& args);
  base::Result<int64_t> Scard(const std::string& key);
  base::Result<bool> Sismember(const std::string& key, const std::string& member);
  base::Result<std::vector<std::string>> Smembers(const std::string& key);
  base::Result<std::string> Spop(const std::string& key);
  base::Status Srem(const Args& args);
  base::Result<std::vector<std::string>> Sunion(const Args& args);
  base::Status Suionstrore(const Args& args);
  base::Result<std::vector<std::string>> Sdiff(const Args& args);
  base::Status Sdiffstore(const Args& args);
  base::Status Smove(const Args& args);
  // Sorted sets. Range results are maps from member to integer score (range order is lost).
  base::Status Zadd(const Args& args);
  base::Result<int64_t> Zcard(const std::string& key);
  base::Result<int64_t> Zcount(const std::string& key, const std::string& min,
                               const std::string& max);
  base::Result<ScoreMap> Zrange(const std::string& key, int64_t from, int64_t to);
  base::Result<ScoreMap> ZrangeByScore(const std::string& key, const std::string& from,
                                       const std::string& to, int64_t offset, int64_t count);
  base::Result<ScoreMap> Zrevrange(const std::string& key, int64_t from, int64_t to);
  base::Result<ScoreMap> ZrevrangeByScore(const std::string& key, const std::string& from,
                                          const std::string& to, int64_t offset, int64_t count);
  base::Result<int64_t> Zscore(const std::string& key, const std::string& member);
  base::Result<int64_t> Zrank(const std::string& key, const std::string& member);
  base::Result<int64_t> Zrevrank(const std::string& key, const std::string& member);
  base::Status Zrem(const Args& args);
  base::Status ZremRangeByRank(const std::string& key, int64_t start, int64_t end);
  base::Status ZremRangeByScore(const std::string& key, const std::string& min,
                                const std::string& max);
  // Pub/sub: the number of receivers.
  base::Result<int> Publish(const std::string& channel, const std::string& message);

 private:
  template <typename T>
  static base::Status Decode(const base::Result<std::string>& text, T& target) {
    if (!text.ok()) return text.status();
    try {
      target = nlohmann::json::parse(*text).get<T>();
    } catch (const std::exception& e) {
      return base::Status(std::string("json: ") + e.what());
    }
    return base::OkStatus();
  }

  std::shared_ptr<Pool> Pool_;  // shared by copies of this instance; lives as long as they do
};

// Makes an instance over a new pool; connects to nothing (the first borrow dials). The error is
// always empty: connection problems surface on the first command.
base::Result<std::shared_ptr<Redis>> NewRedisInst(const std::string& addr,
                                                  const std::string& password, int maxIdle,
                                                  int maxActive, int db,
                                                  std::chrono::nanoseconds idleTimeout);
// The same from a full settings record (tests shorten net_wait).
std::shared_ptr<Redis> NewRedisWithSettings(PoolSettings settings, const std::string& password);

}  // namespace brask::strovik
