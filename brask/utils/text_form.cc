// Compact text form of the wire messages (String) and the reader of a Session's text form.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "brask/utils/messages.h"
#include "brask/utils/wire_codec.h"

namespace brask::utils {
namespace {

// An empty buffer means nothing has been written yet, so the first field gets no leading space.
void Sep(std::string* out) {
  if (!out->empty()) out->push_back(' ');
}

// Leaves out an empty value altogether, so the text does not tell an empty string from an unset
// one. The value is escaped: the three characters a"b under the name t come out as t:"a\"b".
void AddText(std::string* out, std::string_view name, const std::string& v) {
  if (v.empty()) return;
  Sep(out);
  out->append(name);
  out->push_back(':');
  wire::AppendQuoted(out, v);
}

// The body goes in unescaped, so it must already be text form, as the String methods return it. An
// empty body still writes the name, as in s:<>.
void AddMessage(std::string* out, std::string_view name, const std::string& body) {
  Sep(out);
  out->append(name);
  out->append(":<");
  out->append(body);
  out->push_back('>');
}

// A null item is written as data:<> instead of being dropped, so the text shows as many data
// entries as the list has items.
void AddItems(std::string* out, const DataList& list) {
  for (const auto& item : list) AddMessage(out, "data", item ? item->String() : std::string());
}

}  // namespace

// ParseSessionText can read this form back. With T "a", an empty H and one Sess pair k to v, the
// result is t:"a" sess:<key:"k" value:"v">.
std::string Session::String() const {
  std::string out;
  AddText(&out, "t", T);
  AddText(&out, "h", H);
  wire::AppendMapText(&out, "sess", Sess);
  return out;
}

std::string DataMeta::String() const {
  std::string out;
  AddText(&out, "data", Data);
  wire::AppendMapText(&out, "desc", Desc);
  return out;
}

std::string ReqData::String() const {
  std::string out;
  AddText(&out, "op", Op);
  // A null session leaves the field out, while a session with nothing set is written as s:<>, so
  // the two cases stay apart in the text.
  if (S) AddMessage(&out, "s", S->String());
  wire::AppendMapText(&out, "param", Param);
  AddItems(&out, Data);
  return out;
}

std::string ResData::String() const {
  std::string out;
  // Plain assignment is enough because nothing precedes this field; a field added above it would
  // be lost. Zero is left out, and a Code of 5 gives code:5.
  if (Code != 0) out = "code:" + std::to_string(Code);
  AddText(&out, "error_info", ErrorInfo);
  if (S) AddMessage(&out, "s", S->String());
  wire::AppendMapText(&out, "param", Param);
  AddItems(&out, Data);
  return out;
}

std::string Request::String() const {
  std::string out;
  AddText(&out, "query", Query);
  AddText(&out, "headers", Headers);
  AddText(&out, "body", Body);
  return out;
}

std::string Response::String() const {
  std::string out;
  AddText(&out, "headers", Headers);
  AddText(&out, "body", Body);
  return out;
}

// ---- reading the text form of a Session ----
namespace {

// A small reader of the Protocol Buffers text format, enough for a Session: identifiers,
// quoted strings (C escapes, octal, hex, \u and \U; adjacent strings are joined), the punctuation
// : { } < > [ ] , ; and # comments.
class TextReader {
 public:
  explicit TextReader(std::string_view in) : in_(in) {}

  // Reads fields in whatever order they come until the input ends, so empty text is a success.
  // Nothing in *s is cleared first: a field missing from the text keeps its old value, sess
  // entries are added to those already there, and fields read before an error stay set. The fields
  // t and h may appear once, while sess may repeat.
  base::Status ParseSession(Session* s) {
    bool seen_t = false, seen_h = false;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return base::Status();
      std::string name;
      if (base::Status st = Ident(&name); !st.ok()) return st;
      if (name == "t" || name == "h") {
        // The reference picks the flag that belongs to this name, so the test and the mark below
        // act on the same one.
        bool& seen = name == "t" ? seen_t : seen_h;
        if (seen) return Error(base::Sprintf("non-repeated field %q was repeated", name));
        seen = true;
        if (base::Status st = Expect(':'); !st.ok()) return st;
        std::string v;
        if (base::Status st = String(&v); !st.ok()) return st;
        (name == "t" ? s->T : s->H) = std::move(v);
      } else if (name == "sess") {
        if (base::Status st = MapField(&s->Sess); !st.ok()) return st;
      } else {
        return Error(base::Sprintf("unknown field name %q in utils.Session", name));
      }
      // One comma or semicolon after a field is optional. A second one in a row is left in place,
      // and Ident rejects it on the next turn.
      SkipSeparator();
    }
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  // Has no bounds check of its own, so callers must have ruled out AtEnd first.
  char Peek() const { return in_[pos_]; }

  // Reading moves forward only through here, which keeps the line and column in step with pos_.
  // Columns count bytes, not characters.
  void Advance() {
    if (in_[pos_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++pos_;
  }

  base::Status Error(std::string_view msg) const {
    return base::Status(base::Sprintf("line %d.%d: %s", line_, col_ + 1, msg));
  }

  std::string Found() const {
    if (AtEnd()) return "end of input";
    return base::Quote(in_.substr(pos_, 1));
  }

  // A # comment runs up to its newline, which stays unread; the next turn takes it as white space,
  // so Advance still counts the line.
  void SkipSpace() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '#') {
        while (!AtEnd() && Peek() != '\n') Advance();
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        Advance();
      } else {
        return;
      }
    }
  }

  void SkipSeparator() {
    SkipSpace();
    if (!AtEnd() && (Peek() == ',' || Peek() == ';')) Advance();
  }

  // Skips blanks even when the answer is false. Callers rely on that: a following AtEnd, Peek or
  // Found then looks at the next real character.
  bool Accept(char c) {
    SkipSpace();
    if (AtEnd() || Peek() != c) return false;
    Advance();
    return true;
  }

  base::Status Expect(char c) {
    if (Accept(c)) return base::Status();
    return Error(base::Sprintf("expected '%s', found %s", std::string(1, c), Found()));
  }

  // Digits are taken only after the first character, so a1 is a name and 1a is an error. The name
  // ends at the first character that does not fit, which is left for the caller.
  base::Status Ident(std::string* out) {
    SkipSpace();
    const size_t start = pos_;
    while (!AtEnd()) {
      const char c = Peek();
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                      (pos_ > start && c >= '0' && c <= '9');
      if (!ok) break;
      Advance();
    }
    if (pos_ == start) return Error("expected a field name, found " + Found());
    out->assign(in_.substr(start, pos_ - start));
    return base::Status();
  }

  // Returns -1 for a character that is not a hex digit, and callers test the sign before they use
  // or consume it.
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Picks the shortest encoding for the code point. For 0xE9 the two-byte branch gives 0xC3 (0xC0
  // | 3) and 0xA9 (0x80 | 0x29). The caller has already refused values above 0x10FFFF, so four
  // bytes are enough.
  static void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One quoted string into *out (appending).
  base::Status QuotedString(std::string* out) {
    // String has checked that a quote stands here. The same kind of quote must close the text, so
    // the other kind can appear inside without a backslash.
    const char quote = Peek();
    Advance();
    for (;;) {
      // A raw line break ends the string as an error; a newline inside the value has to be written
      // as an escape.
      if (AtEnd() || Peek() == '\n') return Error("unterminated string");
      char c = Peek();
      Advance();
      if (c == quote) return base::Status();
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (AtEnd()) return Error("unterminated string");
      c = Peek();
      Advance();
      switch (c) {
        case 'a':
          out->push_back('\a');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'v':
          out->push_back('\v');
          break;
        case '\\':
        case '\'':
        case '"':
        case '?':
          out->push_back(c);
          break;
        case 'x':
        case 'X': {
          // Takes one or two hex digits and leaves the rest as ordinary text: \x414 is the byte
          // 0x41 followed by the character 4.
          int v = 0, n = 0;
          while (n < 2 && !AtEnd() && HexValue(Peek()) >= 0) {
            v = v * 16 + HexValue(Peek());
            Advance();
            ++n;
          }
          if (n == 0) return Error("invalid escape \\x");
          out->push_back(static_cast<char>(v));
          break;
        }
        case 'u':
        case 'U': {
          // The digit count is exact, unlike that of \x. Eight hex digits fill 32 bits, so cp
          // cannot overflow before the range check.
          const int digits = c == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int i = 0; i < digits; ++i) {
            if (AtEnd() || HexValue(Peek()) < 0)
              return Error(base::Sprintf("invalid escape \\%s", std::string(1, c)));
            cp = cp * 16 + static_cast<uint32_t>(HexValue(Peek()));
            Advance();
          }
          if (cp > 0x10FFFF) return Error("invalid unicode escape");
          AppendUtf8(out, cp);
          break;
        }
        default:
          if (c >= '0' && c <= '7') {
            // Takes up to three octal digits, which reads back the \ooo escapes that AppendQuoted
            // writes. \101 gives 65, the letter A, while \400 would be 256 and does not fit a
            // byte.
            int v = c - '0', n = 1;
            while (n < 3 && !AtEnd() && Peek() >= '0' && Peek() <= '7') {
              v = v * 8 + (Peek() - '0');
              Advance();
              ++n;
            }
            if (v > 0xFF) return Error("invalid octal escape");
            out->push_back(static_cast<char>(v));
          } else {
            return Error(base::Sprintf("invalid escape \\%s", std::string(1, c)));
          }
      }
    }
  }

  // One or more adjacent quoted strings.
  base::Status String(std::string* out) {
    SkipSpace();
    if (AtEnd() || (Peek() != '"' && Peek() != '\'')) {
      return Error("expected a quoted string, found " + Found());
    }
    // Cleared once here because QuotedString appends: "ab" 'c' is read as abc.
    out->clear();
    do {
      if (base::Status st = QuotedString(out); !st.ok()) return st;
      SkipSpace();
    } while (!AtEnd() && (Peek() == '"' || Peek() == '\''));
    return base::Status();
  }

  // sess:<key:"k" value:"v">, sess {...} or sess:[{...}, {...}].
  base::Status MapField(StringMap* m) {
    // The colon is optional before a single entry, but a list is accepted only after one. An empty
    // list adds nothing, and a comma must be followed by another entry, so a trailing comma is an
    // error.
    const bool colon = Accept(':');
    if (colon && Accept('[')) {
      if (Accept(']')) return base::Status();
      for (;;) {
        if (base::Status st = MapEntry(m); !st.ok()) return st;
        if (Accept(']')) return base::Status();
        if (base::Status st = Expect(','); !st.ok()) return st;
      }
    }
    return MapEntry(m);
  }

  // The opening bracket decides which closing one is required. A key or value that is not given
  // stays empty, so <key:"k"> stores k with an empty value, and a key already in the map has its
  // value replaced. The map is changed only once the whole entry has been read.
  base::Status MapEntry(StringMap* m) {
    SkipSpace();
    char close;
    if (Accept('{')) {
      close = '}';
    } else if (Accept('<')) {
      close = '>';
    } else {
      return Error("expected '{' or '<', found " + Found());
    }
    std::string key, value;
    bool seen_key = false, seen_value = false;
    for (;;) {
      if (Accept(close)) break;
      // Accept has just skipped blanks, so this sees the true end of input. Without it Ident would
      // fail instead, with a message that does not name the missing bracket.
      if (AtEnd())
        return Error(base::Sprintf("expected '%s', found end of input", std::string(1, close)));
      std::string name;
      if (base::Status st = Ident(&name); !st.ok()) return st;
      if (name != "key" && name != "value") {
        return Error(base::Sprintf("unknown field name %q in utils.Session.SessEntry", name));
      }
      bool& seen = name == "key" ? seen_key : seen_value;
      if (seen) return Error(base::Sprintf("non-repeated field %q was repeated", name));
      seen = true;
      if (base::Status st = Expect(':'); !st.ok()) return st;
      if (base::Status st = String(name == "key" ? &key : &value); !st.ok()) return st;
      SkipSeparator();
    }
    (*m)[std::move(key)] = std::move(value);
    return base::Status();
  }

  std::string_view in_;
  size_t pos_ = 0;
  int line_ = 1;
  int col_ = 0;
};

}  // namespace

// The reader keeps only a view of the text, which has to stay valid for the length of this call.
// On failure *out may already hold part of the session.
base::Status ParseSessionText(std::string_view text, Session* out) {
  return TextReader(text).ParseSession(out);
}

}  // namespace brask::utils
