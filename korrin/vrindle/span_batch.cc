/*
 * Encodes span batches to the protobuf wire format by hand and decodes them again. Encoding takes
 * two passes: the exact size is computed first, then the records are written without further
 * bounds checks, so the size and write code must agree byte for byte. SpanBatch does this from its
 * own lists, while SerializeSpans does it straight from the spans. Decoding walks the input with
 * one position that the read helpers advance, and each helper reports failure by filling a status
 * and returning false.
 */
#include "korrin/vrindle/span_batch.h"

#include <charconv>
#include <cstdint>
#include <exception>

#include "base/format.h"

namespace korrin::vrindle {
namespace {

// Indexed by field number; numbers start at 1, so entry 0 is only a filler. These spellings go
// into decode errors, those of kTextNames into String().
constexpr const char* kFieldNames[] = {"",          "TraceIds",    "Names", "Ids",     "Timestamps",
                                       "Durations", "Annotations", "Tags",  "Endpoint"};
constexpr const char* kTextNames[] = {"",          "traceIds",    "names", "ids",     "timestamps",
                                      "durations", "annotations", "tags",  "endpoint"};

// Each byte carries 7 bits: 127 takes one byte, 200 takes two, 16384 takes three.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The 1 is the key byte, which suffices for field numbers up to 15. An empty text still costs two
// bytes, key and zero length, because it keeps its place in the list.
size_t ListSize(const std::vector<std::string>& list) {
  size_t n = 0;
  for (const std::string& s : list) n += 1 + VarintSize(s.size()) + s.size();
  return n;
}

// Writes the lowest 7 bits first and sets the top bit on all bytes but the last: 200 becomes 0xC8
// 0x01. The caller must have room for VarintSize(v) bytes.
char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// One length-delimited record of `field`: the text a followed by b.
char* PutText(char* p, int field, std::string_view a, std::string_view b = {}) {
  *p++ = static_cast<char>((field << 3) | 2);
  // One length covers both parts, so a reader sees a single string. This lets a span id be written
  // from its two halves without joining them first.
  p = PutVarint(p, a.size() + b.size());
  if (!a.empty()) std::char_traits<char>::copy(p, a.data(), a.size());
  p += a.size();
  if (!b.empty()) std::char_traits<char>::copy(p, b.data(), b.size());
  return p + b.size();
}

// Reads a varint of at most 64 bits' worth of groups, as the decoder's other readers do.
bool ReadVarint(std::string_view d, size_t& i, uint64_t& v, base::Status& err) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // The shift runs 0, 7, ... 63, which allows ten bytes. An eleventh is an overflow, and this
    // test comes before the end-of-input test, so ten continuation bytes report overflow even when
    // nothing follows.
    if (shift >= 64) {
      err = ErrIntOverflowSpanBatch();
      return false;
    }
    if (i >= d.size()) {
      err = ErrUnexpectedEOF();
      return false;
    }
    uint8_t b = static_cast<uint8_t>(d[i++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return true;
  }
}

// End of a length-prefixed run starting at i, or a failure.
bool RunEnd(std::string_view d, size_t i, uint64_t len, size_t& end, base::Status& err) {
  // Negative as a signed length, or an end past the largest signed offset.
  if (len > static_cast<uint64_t>(INT64_MAX) - i) {
    err = ErrInvalidLengthSpanBatch();
    return false;
  }
  // Compares with the bytes that remain instead of adding first; i never exceeds d.size(), so the
  // subtraction cannot wrap.
  if (len > d.size() - i) {
    err = ErrUnexpectedEOF();
    return false;
  }
  end = i + static_cast<size_t>(len);
  return true;
}

// Skips one record of another field number starting at its key (position i); groups nested.
bool SkipRecord(std::string_view d, size_t& i, base::Status& err) {
  // Counts open groups. The bytes 63 08 01 64 open a group, skip a varint record inside it, then
  // close it, and only then is the depth 0 again and the record complete. An unclosed group keeps
  // reading until ReadVarint reports the end of input.
  int depth = 0;
  while (true) {
    uint64_t key;
    if (!ReadVarint(d, i, key, err)) return false;
    int wt = static_cast<int>(key & 7);
    switch (wt) {
      case 0: {
        uint64_t v;
        if (!ReadVarint(d, i, v, err)) return false;
        break;
      }
      case 1:
        if (d.size() - i < 8) {
          err = ErrUnexpectedEOF();
          return false;
        }
        i += 8;
        break;
      case 2: {
        uint64_t len;
        if (!ReadVarint(d, i, len, err)) return false;
        size_t end;
        if (!RunEnd(d, i, len, end, err)) return false;
        i = end;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        // Keeps the depth from going below zero. Unmarshal rejects a leading end-group key before
        // it calls here.
        if (depth == 0) {
          err = base::Status("proto: unexpected end of group");
          return false;
        }
        --depth;
        break;
      case 5:
        if (d.size() - i < 4) {
          err = ErrUnexpectedEOF();
          return false;
        }
        i += 4;
        break;
      default:
        err = base::Status(base::Sprintf("proto: illegal wireType %d", wt));
        return false;
    }
    if (depth == 0) return true;
  }
}

// Bytes outside printable ASCII become exactly three octal digits, 0x1D giving \035, so a digit
// that follows in the text cannot be read as part of the escape.
void AppendQuotedText(std::string& out, std::string_view s) {
  static const char kOct[] = "01234567";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          out += kOct[c >> 6];
          out += kOct[(c >> 3) & 7];
          out += kOct[c & 7];
        }
    }
  }
  out += '"';
}

}  // namespace

// Created on first use and never deleted, so the reference stays valid even while the program is
// shutting down. The two functions below work the same way.
const base::Status& ErrInvalidLengthSpanBatch() {
  static const base::Status* e =
      new base::Status("proto: negative length found during unmarshaling");
  return *e;
}
const base::Status& ErrIntOverflowSpanBatch() {
  static const base::Status* e = new base::Status("proto: integer overflow");
  return *e;
}
const base::Status& ErrUnexpectedEOF() {
  static const base::Status* e = new base::Status("unexpected EOF");
  return *e;
}

// Must count exactly what MarshalTo writes, including the rule that an empty endpoint is left out.
size_t SpanBatch::Size() const {
  size_t n = ListSize(TraceIds) + ListSize(Names) + ListSize(Ids) + ListSize(Timestamps) +
             ListSize(Durations) + ListSize(Annotations) + ListSize(Tags);
  if (!Endpoint.empty()) n += 1 + VarintSize(Endpoint.size()) + Endpoint.size();
  return n;
}

base::Result<size_t> SpanBatch::MarshalTo(char* buf, size_t len) const {
  size_t need = Size();
  // The only bounds check of the encoder: PutText writes without one. A larger buffer is accepted
  // and its remaining bytes are left untouched.
  if (len < need) {
    return base::Status(base::Sprintf("proto: SpanBatch: buffer of %d bytes, need %d", len, need));
  }
  char* p = buf;
  // The order fixes the field numbers: lists[f] is written as field f + 1.
  const std::vector<std::string>* lists[] = {&TraceIds,  &Names,       &Ids, &Timestamps,
                                             &Durations, &Annotations, &Tags};
  for (int f = 0; f < 7; ++f) {
    for (const std::string& s : *lists[f]) p = PutText(p, f + 1, s);
  }
  if (!Endpoint.empty()) p = PutText(p, 8, Endpoint);
  return static_cast<size_t>(p - buf);
}

base::Result<std::string> SpanBatch::Marshal() const {
  std::string out(Size(), '\0');
  base::Result<size_t> n = MarshalTo(out.data(), out.size());
  if (!n.ok()) return n.status();
  return out;
}

// Records are stored as they are read, so after an error the message keeps those decoded before
// it.
base::Status SpanBatch::Unmarshal(std::string_view d) {
  std::vector<std::string>* lists[] = {nullptr,     &TraceIds,  &Names,       &Ids,
                                       &Timestamps, &Durations, &Annotations, &Tags};
  size_t i = 0;
  base::Status err;
  while (i < d.size()) {
    // SkipRecord reads the key again, so the position in front of it has to be kept.
    size_t start = i;
    uint64_t key;
    if (!ReadVarint(d, i, key, err)) return err;
    int32_t field = static_cast<int32_t>(key >> 3);
    int wt = static_cast<int>(key & 7);
    // Tested before the field number, so an end-group key gets this error whatever field it names.
    if (wt == 4) return base::Status("proto: SpanBatch: wiretype end group for non-group");
    // Zero is not a valid field number, and a key too large for 32 bits can turn negative here.
    // Past this check and the next, field is 1 to 8 and can index the tables.
    if (field <= 0) {
      return base::Status(
          base::Sprintf("proto: SpanBatch: illegal tag %d (wire type %d)", field, wt));
    }
    if (field > 8) {
      i = start;
      if (!SkipRecord(d, i, err)) return err;
      continue;
    }
    if (wt != 2) {
      return base::Status(
          base::Sprintf("proto: wrong wireType = %d for field %s", wt, kFieldNames[field]));
    }
    uint64_t len;
    if (!ReadVarint(d, i, len, err)) return err;
    size_t end;
    if (!RunEnd(d, i, len, end, err)) return err;
    std::string_view text = d.substr(i, end - i);
    // The endpoint is a single value, so the last one read wins, while list fields collect each
    // record in input order.
    if (field == 8) {
      Endpoint.assign(text);
    } else {
      lists[field]->emplace_back(text);
    }
    i = end;
  }
  return base::Status();
}

std::string SpanBatch::String() const {
  std::string out;
  const std::vector<std::string>* lists[] = {&TraceIds,  &Names,       &Ids, &Timestamps,
                                             &Durations, &Annotations, &Tags};
  auto add = [&](int field, const std::string& s) {
    if (!out.empty()) out += ' ';
    out += kTextNames[field];
    out += ':';
    AppendQuotedText(out, s);
  };
  for (int f = 0; f < 7; ++f) {
    for (const std::string& s : *lists[f]) add(f + 1, s);
  }
  if (!Endpoint.empty()) add(8, Endpoint);
  return out;
}

// The spans must not change during the call: the first pass measures their texts and the second
// writes them into a buffer of just that size.
base::Result<std::string> SerializeSpans(Library& lib, const std::vector<SpanPtr>& spans) {
  try {
    // Every batch a consumer sends comes here: the bytes are written straight from the spans,
    // field after field as SpanBatch::MarshalTo writes its lists, without a copy of each text.
    const std::string endpoint = lib.endpointString();
    // Holds the digits from the measuring pass, so their lengths are known early and each number
    // is formatted once. A 64-bit integer needs at most 20 characters, sign included.
    struct Numbers {
      char ts[24];
      char dur[24];
      uint8_t tsLen = 0, durLen = 0;
    };
    std::vector<Numbers> nums(spans.size());
    auto piece = [](size_t n) { return 1 + VarintSize(n) + n; };
    auto tail = [](const std::string& s) {  // the text without its leading separator
      return s.empty() ? std::string_view() : std::string_view(s).substr(1);
    };
    size_t need = endpoint.empty() ? 0 : piece(endpoint.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      const Span* sp = spans[i].get();
      // Both passes skip null entries by the same test. A null is missing from all seven lists
      // alike, so the lists stay parallel and the size stays right.
      if (!sp) continue;
      Numbers& n = nums[i];
      n.tsLen =
          static_cast<uint8_t>(std::to_chars(n.ts, n.ts + sizeof n.ts, sp->timestamp()).ptr - n.ts);
      n.durLen = static_cast<uint8_t>(
          std::to_chars(n.dur, n.dur + sizeof n.dur, sp->duration()).ptr - n.dur);
      need += piece(sp->traceId().size()) + piece(sp->name().size()) +
              piece(sp->spanIdTs().size() + sp->spanIdHierarchy().size()) + piece(n.tsLen) +
              piece(n.durLen) + piece(tail(sp->annos()).size()) + piece(tail(sp->tags()).size());
    }
    std::string out(need, '\0');
    char* p = out.data();
    for (int field = 1; field <= 7; ++field) {
      for (size_t i = 0; i < spans.size(); ++i) {
        const Span* sp = spans[i].get();
        if (!sp) continue;
        switch (field) {
          case 1:
            p = PutText(p, field, sp->traceId());
            break;
          case 2:
            p = PutText(p, field, sp->name());
            break;
          case 3:
            p = PutText(p, field, sp->spanIdTs(), sp->spanIdHierarchy());
            break;
          case 4:
            p = PutText(p, field, std::string_view(nums[i].ts, nums[i].tsLen));
            break;
          case 5:
            p = PutText(p, field, std::string_view(nums[i].dur, nums[i].durLen));
            break;
          case 6:
            p = PutText(p, field, tail(sp->annos()));
            break;
          default:
            p = PutText(p, field, tail(sp->tags()));
            break;
        }
      }
    }
    // Same condition as at the start of need; the two must change together.
    if (!endpoint.empty()) p = PutText(p, 8, endpoint);
    return out;
  } catch (const std::exception& e) {
    lib.errorf("Error occur [%v] at [%s] with \n%s.", e.what(), "serialize error", "");
  }
  return std::string();
}

}  // namespace korrin::vrindle
