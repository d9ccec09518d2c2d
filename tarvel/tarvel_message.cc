/*
 * Converts between the SDK's structures and JSON text with rapidjson. Packing writes the whole
 * text to a string first, and the TarvelMessage methods then copy it into the caller's buffer
 * through CopyOut. Parsing runs the other way: the text becomes a local Document, members are
 * looked up and type-checked, and values are copied out before the Document goes. Results are 0, a
 * kTarvel code or, for answers that carry one, the nonzero "ret" itself. Lists are appended to,
 * and the parsers differ in what they leave in them after an error.
 */
#include "tarvel/tarvel_message.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>

#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_log.h"

namespace tarvel {
namespace {

using rapidjson::Document;
using rapidjson::Value;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The iterative parser keeps nesting on its own heap stack, so a deeply nested answer does not use
// up the thread's call stack.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// Text after a UTF-8 byte-order mark, when there is one.
void SkipBom(const char*& text, std::size_t& length) {
  // The length test comes first so that memcmp never reads past a text shorter than 3 bytes.
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
  }
}

// The text needs no terminating zero. A negative length is refused before the cast, which would
// turn it into a huge size; an empty text is a parse error.
bool ParseWithLength(Document& doc, const char* text, int length) {
  if (text == nullptr || length < 0) return false;
  std::size_t n = static_cast<std::size_t>(length);
  SkipBom(text, n);
  doc.Parse<kParseFlags>(text, n);
  return !doc.HasParseError();
}

// The text must end in a zero byte, and no byte-order mark is skipped here.
bool ParseZeroTerminated(Document& doc, const char* text) {
  if (text == nullptr) return false;
  doc.Parse<kParseFlags>(text);
  return !doc.HasParseError();
}

// A member of an object, or null when absent.
const Value* Member(const Value& obj, const char* name) {
  // rapidjson's FindMember requires an object, so other values are turned away first. The pointer
  // returned leads into the Document and is valid only as long as that lives.
  if (!obj.IsObject()) return nullptr;
  auto it = obj.FindMember(name);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

// Both checks accept null, so the result of Member can be passed on directly.
bool IsString(const Value* v) { return v != nullptr && v->IsString(); }
// True only for integers that fit 32 bits: 1.0, "1" and 3000000000 all fail.
bool IsInt(const Value* v) { return v != nullptr && v->IsInt(); }

int CopyOut(const std::string& text, char* buf, int* size, const char* what) {
  if (buf == nullptr || size == nullptr) return kTarvelNoOutBuffer;
  // A text of exactly the buffer's size fits, and no zero byte is added. For 13 bytes and a size
  // of 10 the buffer stays untouched, size becomes 13 and the caller can retry with that much
  // room.
  if (text.size() > static_cast<std::size_t>(*size)) {
    *size = static_cast<int>(text.size());
    tarvel_log_error("TarvelMessage::%s | outside buffer not enough, expect size:%d", what, *size);
    return kTarvelBufferSmall;
  }
  std::memcpy(buf, text.data(), text.size());
  *size = static_cast<int>(text.size());
  return 0;
}

// A C string up to its first zero byte.
void CString(Writer& w, const std::string& s) { w.String(s.c_str()); }

// Shared checks of the two path answers: 0 and the array, or the result to return.
int PathAnswer(const Document& doc, bool parsed, const char* who, const char* text,
               const Value** array) {
  // Members are looked up only after a successful parse; otherwise both stay null and the checks
  // below reject the answer.
  const Value* ret = parsed ? Member(doc, "ret") : nullptr;
  const Value* paths = parsed ? Member(doc, "pathArray") : nullptr;
  if (!parsed || !doc.IsObject() || paths == nullptr || !paths->IsArray() || !IsInt(ret)) {
    tarvel_log_error("TarvelMessage::%s | invalid message:%s", who, text != nullptr ? text : "");
    // A nonzero code from the centre takes precedence over the broken shape: {"ret":7} without
    // "pathArray" returns 7, while {"ret":0} alone returns kTarvelInvalidAnswer.
    return (IsInt(ret) && ret->GetInt() != 0) ? ret->GetInt() : kTarvelInvalidAnswer;
  }
  // From here the shape is right, so a nonzero value is the centre's own refusal. The array is
  // handed out only with result 0.
  if (ret->GetInt() != 0) {
    tarvel_log_error("TarvelMessage::%s | centre answered err:%d, message:%s", who, ret->GetInt(),
                     text);
    return ret->GetInt();
  }
  *array = paths;
  return 0;
}

// The entry is written only after both members have passed. "needWatch" has to be a number: 0 is
// false, any other integer true, and a JSON true is refused.
bool PathItem(const Value& item, PathEntry& entry) {
  const Value* path = Member(item, "path");
  const Value* watch = Member(item, "needWatch");
  if (!item.IsObject() || !IsString(path) || !IsInt(watch)) return false;
  entry.path.assign(path->GetString(), path->GetStringLength());
  entry.needWatch = watch->GetInt() != 0;
  return true;
}

}  // namespace

// Members appear in the order written here. A request for "svc" with type 1, needCreate set and no
// tags gives {"srv":"svc","pathType":1,"needCreate":1,"tags":[]}.
std::string PackPathRequest(const PathRequest& req) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartObject();
  w.Key("srv");
  CString(w, req.srv);
  w.Key("pathType");
  w.Uint(req.pathType);
  w.Key("needCreate");
  // The flag goes out as the number 1 or 0, not as a JSON boolean.
  w.Int(req.needCreate ? 1 : 0);
  w.Key("tags");
  w.StartArray();
  for (const std::string& t : req.tags) CString(w, t);
  w.EndArray();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// The text members end at their first zero byte; "ver" and "updateTime" are written as 64-bit
// integers.
std::string PackFeedback(const Feedback& fb) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartObject();
  w.Key("srv");
  CString(w, fb.srv);
  w.Key("ip");
  CString(w, fb.ip);
  w.Key("ver");
  w.Int64(fb.ver);
  w.Key("path");
  CString(w, fb.path);
  w.Key("state");
  w.Int(fb.state);
  w.Key("info");
  CString(w, fb.info);
  w.Key("updateTime");
  w.Int64(fb.updateTime);
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// The top level is an array, the form dumpFileParse reads back. The unit's version is not written,
// so it does not survive the round trip.
std::string PackDumpFile(const std::vector<zkConfigUnit>& units) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartArray();
  for (const zkConfigUnit& u : units) {
    w.StartObject();
    w.Key("name");
    CString(w, u.name);
    w.Key("md5");
    CString(w, u.md5);
    w.Key("content");
    // The smaller of length and the real content size counts, which keeps the write inside the
    // string. For 4 bytes of content, a length of 10 writes 4, a length of 2 writes 2 and a
    // negative one writes none.
    const std::size_t n =
        u.length >= 0 ? std::min(static_cast<std::size_t>(u.length), u.content.size()) : 0;
    // The explicit length keeps zero bytes inside the content, which the writer escapes, whereas
    // name and md5 are cut at the first one.
    w.String(u.content.data(), static_cast<rapidjson::SizeType>(n));
    w.EndObject();
  }
  w.EndArray();
  return std::string(sb.GetString(), sb.GetSize());
}

// As in the two methods below, a null buffer or size gives kTarvelNoOutBuffer.
int TarvelMessage::pathRequestPack(const PathRequest& req, char* buf, int* size) const {
  return CopyOut(PackPathRequest(req), buf, size, "pathRequestPack");
}

int TarvelMessage::cfgFeedbackPack(const Feedback& fb, char* buf, int* size) const {
  return CopyOut(PackFeedback(fb), buf, size, "cfgFeedbackPack");
}

int TarvelMessage::dumpFilePack(const std::vector<zkConfigUnit>& units, char* buf,
                                int* size) const {
  return CopyOut(PackDumpFile(units), buf, size, "dumpFilePack");
}

// An empty "pathArray" is a success that adds nothing.
int TarvelMessage::cfgPathParse(const char* text, std::vector<PathEntry>& out) const {
  Document doc;
  const bool parsed = ParseZeroTerminated(doc, text);
  const Value* paths = nullptr;
  if (const int err = PathAnswer(doc, parsed, "cfgPathParse", text, &paths); err != 0) return err;
  for (const Value& item : paths->GetArray()) {
    PathEntry entry;
    if (!PathItem(item, entry)) {
      tarvel_log_error("TarvelMessage::cfgPathParse | invalid message:%s", text);
      // This also drops entries the caller had in the list before the call. An error from
      // PathAnswer, in contrast, leaves the list as it was.
      out.clear();
      return kTarvelInvalidAnswer;
    }
    // Logged before the push, because the move afterwards takes the path out of entry.
    tarvel_log_info("TarvelMessage::cfgPathParse | cfg path:%s, watch:%d", entry.path.c_str(),
                    entry.needWatch ? 1 : 0);
    out.push_back(std::move(entry));
  }
  return 0;
}

int TarvelMessage::srvPathParse(const char* text, PathEntry& out) const {
  Document doc;
  const bool parsed = ParseZeroTerminated(doc, text);
  const Value* paths = nullptr;
  if (const int err = PathAnswer(doc, parsed, "srvPathParse", text, &paths); err != 0) return err;
  PathEntry entry;
  // Exactly one path is expected. The size is tested first because indexing an empty array is not
  // allowed. The caller's entry is assigned only after all checks, so it keeps its old value on
  // error.
  if (paths->Size() != 1 || !PathItem((*paths)[0], entry)) {
    tarvel_log_error("TarvelMessage::srvPathParse | invalid message:%s", text);
    return kTarvelInvalidAnswer;
  }
  tarvel_log_info("TarvelMessage::srvPathParse | service path:%s, watch:%d", entry.path.c_str(),
                  entry.needWatch ? 1 : 0);
  out = std::move(entry);
  return 0;
}

// The result is the "ret" of the answer: 0 when the feedback was accepted, otherwise that code,
// logged and passed on unchanged. Null text is rejected up front with kTarvelBadArgument.
int TarvelMessage::cfgFeedbackParse(const char* text, int length) const {
  if (text == nullptr) return kTarvelBadArgument;
  Document doc;
  const bool parsed = ParseWithLength(doc, text, length);
  const Value* ret = parsed ? Member(doc, "ret") : nullptr;
  if (parsed && doc.IsObject() && IsInt(ret)) {
    if (ret->GetInt() != 0) {
      tarvel_log_error("TarvelMessage::cfgFeedbackParse | feedback fail with err:%d",
                       ret->GetInt());
    }
    return ret->GetInt();
  }
  tarvel_log_error("TarvelMessage::cfgFeedbackParse | invalid message:%.*s", length, text);
  return (IsInt(ret) && ret->GetInt() != 0) ? ret->GetInt() : kTarvelInvalidAnswer;
}

int TarvelMessage::zooSrvParse(const char* text, int length, std::vector<std::string>& out) const {
  Document doc;
  if (!ParseWithLength(doc, text, length) || !doc.IsObject()) {
    // The precision bounds the read, since the text may lack a terminating zero. This branch is
    // also reached with null text or a negative length, so both are replaced; printf would ignore
    // a negative precision and read on to a zero byte.
    tarvel_log_error("TarvelMessage::zooSrvParse | invalid message:%.*s", length < 0 ? 0 : length,
                     text != nullptr ? text : "");
    return kTarvelInvalidAnswer;
  }
  const Value* addrs = Member(doc, "addrs");
  if (addrs == nullptr || !addrs->IsArray()) {
    tarvel_log_error(
        "TarvelMessage::zooSrvParse | invalid message member type, addrs not array:%.*s", length,
        text);
    return kTarvelInvalidAnswer;
  }
  for (const Value& a : addrs->GetArray()) {
    // Elements that are not strings are skipped without an error: ["a",5,"b"] adds two entries. An
    // empty array returns 0 too, so success does not promise an address.
    if (a.IsString()) out.emplace_back(a.GetString(), a.GetStringLength());
  }
  return 0;
}

int TarvelMessage::cfgDataParse(const char* text, int length,
                                std::vector<zkConfigUnit>& out) const {
  Document doc;
  if (!ParseWithLength(doc, text, length) || !doc.IsObject()) {
    tarvel_log_error("TarvelMessage::cfgDataParse | invalid message:%.*s", length < 0 ? 0 : length,
                     text != nullptr ? text : "");
    return kTarvelInvalidAnswer;
  }
  const Value* ver = Member(doc, "ver");
  const Value* configs = Member(doc, "configs");
  // "ver" may use the full 64-bit range but must be a JSON integer; the text "5" is refused.
  if (ver == nullptr || !ver->IsInt64() || configs == nullptr || !configs->IsArray()) {
    tarvel_log_error(
        "TarvelMessage::cfgDataParse | invalid message member type, \t\t\tver not integer or "
        "configs not array:%.*s",
        length, text);
    return kTarvelInvalidAnswer;
  }
  for (const Value& item : configs->GetArray()) {
    const Value* name = Member(item, "name");
    const Value* md5 = Member(item, "md5");
    const Value* content = Member(item, "content");
    if (!IsString(name) || !IsString(md5) || !IsString(content)) {
      tarvel_log_error("TarvelMessage::cfgDataParse | invalid message member type:%.*s", length,
                       text);
      // One bad item voids the whole answer, and the list is emptied even of units it held before
      // the call.
      out.clear();
      return kTarvelInvalidAnswer;
    }
    zkConfigUnit u;
    u.name.assign(name->GetString(), name->GetStringLength());
    u.md5.assign(md5->GetString(), md5->GetStringLength());
    u.content.assign(content->GetString(), content->GetStringLength());
    // Bytes are counted after unescaping, so \n in the JSON text counts as one, and length equals
    // the size of content.
    u.length = static_cast<std::int32_t>(content->GetStringLength());
    // The answer has one "ver" at its top, and every unit receives it.
    u.version = ver->GetInt64();
    out.push_back(std::move(u));
  }
  return 0;
}

int TarvelMessage::dumpFileParse(const char* text, int length,
                                 std::vector<zkConfigUnit>& out) const {
  Document doc;
  bool ok = ParseWithLength(doc, text, length) && doc.IsArray();
  // Units gather here first, so a bad item halfway through leaves the caller's list untouched.
  std::vector<zkConfigUnit> units;
  if (ok) {
    for (const Value& item : doc.GetArray()) {
      const Value* name = Member(item, "name");
      const Value* md5 = Member(item, "md5");
      const Value* content = Member(item, "content");
      if (!IsString(name) || !IsString(md5) || !IsString(content)) {
        ok = false;
        break;
      }
      zkConfigUnit u;
      u.name.assign(name->GetString(), name->GetStringLength());
      u.md5.assign(md5->GetString(), md5->GetStringLength());
      u.content.assign(content->GetString(), content->GetStringLength());
      u.length = static_cast<std::int32_t>(content->GetStringLength());
      // The dump holds no version, so 0 is set.
      u.version = 0;
      units.push_back(std::move(u));
    }
  }
  // Unparsable text, a top level other than an array and a bad item all end here with the same
  // code, kTarvelBadData.
  if (!ok) {
    tarvel_log_error("TarvelMessage::dumpFileParse | invalid message:%.*s", length < 0 ? 0 : length,
                     text != nullptr ? text : "");
    return kTarvelBadData;
  }
  // Reached only when every item has passed; the units go behind whatever the list already held.
  for (zkConfigUnit& u : units) out.push_back(std::move(u));
  return 0;
}

}  // namespace tarvel
