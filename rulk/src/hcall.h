#pragma once
// HCall: the record of one request to the resource store. An entry point creates and fills it
// (keys, params, type, data of a write); the dispatcher attaches a connection, runs the
// operation and leaves the outcome (value, time stamp) in it. Held by shared_ptr: the entry
// point, the queue, the worker and the dispatcher each hold it while they use it. One thread
// uses a record at a time.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rulk/src/rulk.h"

namespace halcor::rulk {

class TConnection;

enum CallType : int {
  UNKNOWN = 0,
  PUT = 1,
  GET = 2,
  DELETE = 3,
  PUT_ASYNC = 4,
  GET_ASYNC = 5,
  DELETE_ASYNC = 6,
  MODIFY_TIME = 7,
  LENGTH = 8,
  EXISTS = 9,
};

// Parses a params text into out: pieces between ",", each cut to 399 bytes and trimmed, split
// at "="; a piece of exactly two parts enters key and value unless the key is there already.
void ParseParams(const std::string& text, std::map<std::string, std::string>& out);

// The params key of a call's own time budget.
inline constexpr char kBudgetParam[] = "rulk.timeout_ms";

class HCall {
 public:
  void set_keys(const HbaseKeys& keys);  // copies the four texts; column = family ":" qualifier
  void set_data(const void* data, int size);  // copies; length and md5 follow
  void set_data(std::string&& value);         // takes the bytes over
  void set_params(const char* text);          // nothing for NULL; else keeps the text and parses it
  void set_sync(bool sync);                   // adds "hbase.sync" = "true"/"false" unless present
  std::optional<std::string> find_param(const std::string& key) const;
  // The call's time budget in whole ms (at least 1): the params piece "rulk.timeout_ms" (the
  // caller's remaining time; not sent to the gateway), capped by limit_budget; none without
  // either.
  std::optional<int> budget_ms() const;
  // The caller's own budget alone (the params piece), without the cap of limit_budget.
  std::optional<int> callers_budget_ms() const;
  // Caps the budget (an asynchronous read's time left after its wait in the queue).
  void limit_budget(int ms);
  // When the record was queued (an asynchronous call), on the queue's clock.
  std::chrono::steady_clock::time_point queued_at() const { return queued_at_; }
  void set_queued_at(std::chrono::steady_clock::time_point t) { queued_at_ = t; }

  const std::map<std::string, std::string>& params() const { return params_; }
  const std::string& params_text() const { return params_text_; }
  const std::string& table() const { return table_; }
  const std::string& row() const { return row_; }
  const std::string& family() const { return family_; }
  const std::string& qualifier() const { return qualifier_; }
  const std::string& column() const { return column_; }
  const char* data() const { return data_.data(); }
  int length() const { return length_; }
  // Hex MD5 of the data, worked out at the first use after the data was set.
  const std::string& md5() const;
  bool sync() const { return sync_; }

  int64_t timestamp() const { return timestamp_; }
  void set_timestamp(int64_t ts) { timestamp_ = ts; }
  CallType type() const { return type_; }
  void set_type(CallType t) { type_ = t; }
  // The caller's callback, as a generic function pointer (cast back by the worker by type).
  using AnyCallback = void (*)();
  AnyCallback callback() const { return callback_; }
  void set_callback(AnyCallback cb) { callback_ = cb; }
  const std::shared_ptr<TConnection>& connection() const { return connection_; }
  void set_connection(std::shared_ptr<TConnection> c) { connection_ = std::move(c); }

  // A keys record pointing at this record's texts (valid while the record lives).
  HbaseKeys keys() const {
    return HbaseKeys{table_.c_str(), row_.c_str(), family_.c_str(), qualifier_.c_str()};
  }

 private:
  std::shared_ptr<TConnection> connection_;
  std::map<std::string, std::string> params_;
  std::string table_, row_, family_, qualifier_, column_;
  std::string data_;
  int length_ = 0;
  mutable std::string md5_;
  mutable bool md5_known_ = true;  // the md5 of no data is ""; one thread uses a record
  int64_t timestamp_ = 0;
  CallType type_ = UNKNOWN;
  AnyCallback callback_ = nullptr;
  bool sync_ = false;
  std::string params_text_;
  std::optional<int> limit_ms_;
  std::chrono::steady_clock::time_point queued_at_{};
};

}  // namespace halcor::rulk
