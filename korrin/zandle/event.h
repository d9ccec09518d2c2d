#pragma once
// The event record of the event library: one finished session (who called, tags, text outputs,
// descriptions and the media of the call), its builders, its indented JSON text, the per-sid
// dump file and Flush, the non-blocking hand-over to the sender queues (korrin/zandle/state.h).
//
// Ownership: events live in std::shared_ptr (NewEventWithNamePort); Flush hands the library a
// reference, after which the caller must not change the event. Media bytes are shared with
// their owner (SharedBytes), never copied. An event is used by one task at a time; the builders
// are not thread-safe. Flush never blocks on a queue.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/status.h"

namespace korrin::zandle {

class JsonWriter;

// Bytes held together with their owner: copying a SharedBytes shares the owner, not the bytes.
class SharedBytes {
 public:
  SharedBytes() = default;
  // data points into memory that owner keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // Shares a container of bytes (std::string, std::vector<uint8_t>, ...).
  template <typename C>
  static SharedBytes Of(std::shared_ptr<C> c) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c->data());
    const std::size_t n = c->size();
    return SharedBytes(std::shared_ptr<const void>(std::move(c)), p, n);
  }
  static SharedBytes Copy(std::string_view bytes);  // a new owned copy

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool null() const { return owner_ == nullptr; }  // no bytes at all (JSON null)
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  long use_count() const { return owner_.use_count(); }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One media item of an event.
struct Medium {
  std::string Key;
  std::string Type;    // e.g. "audio"
  std::string Header;  // the item's description, key=value pairs joined by ","
  SharedBytes Data;
  bool operator==(const Medium& o) const {
    return Key == o.Key && Type == o.Type && Header == o.Header && Data.view() == o.Data.view();
  }
};

// The value of a tag: booleans, integers of any width, floats and texts are supported; anything
// else (lists, an absent value) is kept only as its %v rendering for the error log.
class TagValue {
 public:
  TagValue() : supported_(false), text_("<nil>") {}
  TagValue(std::nullptr_t) : TagValue() {}  // NOLINT: an absent value
  template <typename T>
  TagValue(const T& v) {  // NOLINT: implicit on purpose, as in {"key", 2.5}
    if constexpr (std::is_same_v<T, bool>) {
      text_ = v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      text_ = std::to_string(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<T>) {
      text_ = std::to_string(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      text_ = FixedSix(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      text_ = v ? v : "";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      text_ = std::string(std::string_view(v));
    } else {
      supported_ = false;
      text_ = base::V(v);
    }
  }
  bool supported() const { return supported_; }
  // The stored text when supported, else the value's %v rendering.
  const std::string& text() const { return text_; }

 private:
  static std::string FixedSix(double v);  // "%f"
  bool supported_ = true;
  std::string text_;
};

struct KV {
  std::string Key;
  TagValue Value;
};

class EventData : public std::enable_shared_from_this<EventData> {
 public:
  // Fields in the order of the JSON text and of the encoded record.
  std::int64_t Type = 0;
  std::string Sid;
  std::string Uid;
  std::int64_t Syncid = 0;
  std::string Sub;
  std::int64_t Timestamp = 0;  // creation time, ms since the Unix epoch
  std::string Name;
  std::string Endpoint;
  std::map<std::string, std::string> Tags;                  // one value per key
  std::map<std::string, std::vector<std::string>> Outputs;  // values in call order
  std::vector<std::string> Descs;
  std::vector<std::shared_ptr<Medium>> Medias;

  // Builders: change the event in place and return it for chaining. None checks its arguments.
  EventData& WithSid(std::string sid);
  EventData& WithUid(std::string uid);
  EventData& WithSyncId(std::int64_t syncid);
  EventData& WithSub(std::string sub);
  EventData& WithName(std::string name);
  EventData& WithEndpoint(std::string endpoint);  // also remembered for the status report
  EventData& Tag(const KV& kv);                   // replaces an existing value
  EventData& TagDS(std::string ds);               // Tag with key "ds"
  EventData& Output(const std::string& key, std::string value);
  EventData& Desc(std::string text);
  template <typename... Args>
  EventData& Descf(std::string_view format, const Args&... args) {
    return Desc(base::Sprintf(format, args...));
  }
  EventData& Media(std::string key, std::string type, std::string header, SharedBytes data);

  // The event as indented JSON text.
  std::string ToString() const;

  // Hands the event over for delivery without blocking. The only error: a sid shorter than 32
  // bytes ("sid is invalid, ignore this unvalid event"). The event must be held by a
  // std::shared_ptr (as NewEventWithNamePort gives it).
  base::Status Flush();

  // Field-wise equality; media compared by content.
  bool operator==(const EventData& o) const;

 private:
  void dump(const std::string& dir) const;
};

// A new event of that type and sid, stamped with CurrentTimeMillis, tagged "port" and
// "serviceName"; the type, port and service name are remembered for the status report.
std::shared_ptr<EventData> NewEventWithNamePort(std::int64_t type, std::string sid,
                                                std::string service_name, std::string port);
// A new untagged event of that type and sid, stamped with CurrentTimeMillis.
std::shared_ptr<EventData> newEvent(std::int64_t type, std::string sid);

// Writes a media list as a JSON array (null when empty), as ToString shows it.
void WriteMediaList(JsonWriter& w, const std::vector<std::shared_ptr<Medium>>& medias);

}  // namespace korrin::zandle
