/*
 * Builds indented JSON text by appending straight to the caller's string. A stack of counts, one
 * per open object or array, decides commas, line breaks and indentation, while a flag set by Key
 * keeps the value that follows on the key's line. Calls therefore have to come in document order,
 * with a Key before each object member and a matching end for each begin.
 */
#include "korrin/zandle/json_writer.h"

#include "base/json.h"

namespace korrin::zandle {
void AppendBase64(std::string& out, std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Rounds up to whole groups of four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

void JsonWriter::Newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  Newline(counts_.size());
}

void JsonWriter::Key(std::string_view key) {
  // The member is counted here, so BeforeValue leaves the count alone after a key; a level must be
  // open.
  if (counts_.back()++ > 0) out_.push_back(',');
  Newline(counts_.size());
  base::AppendJsonString(out_, key, /*html_safe=*/true);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  counts_.push_back(0);
}

void JsonWriter::Close(char c) {
  const std::size_t n = counts_.back();
  // Popping first puts the closing bracket at its parent's depth.
  counts_.pop_back();
  if (n > 0) Newline(counts_.size());
  out_.push_back(c);
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  base::AppendJsonString(out_, s, /*html_safe=*/true);
}

void JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Base64(std::span<const std::uint8_t> data) {
  BeforeValue();
  out_.push_back('"');
  AppendBase64(out_, data);
  out_.push_back('"');
}

}  // namespace korrin::zandle
