#pragma once
// An indented JSON writer with the rules readers of event dumps expect: two spaces per level and
// no line prefix, "key": value with one blank, empty objects and arrays as {} and [], texts
// escaped HTML-safe by base::AppendJsonString ("<", ">", "&", U+2028, U+2029 as \u escapes,
// bytes that are not valid UTF-8 as \ufffd). Not thread-safe; one writer per text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::zandle {

// Appends standard Base64 with padding.
void AppendBase64(std::string& out, std::span<const std::uint8_t> data);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);  // inside an object, before each value
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Null();
  void Base64(std::span<const std::uint8_t> data);  // a string holding the Base64 text

 private:
  void Open(char c);
  void Close(char c);
  void BeforeValue();  // separator and indent for an array element; nothing after a key
  void Newline(std::size_t depth);

  std::string& out_;
  std::vector<std::size_t> counts_;  // elements written per open level
  bool after_key_ = false;
};

}  // namespace korrin::zandle
