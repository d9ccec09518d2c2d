#pragma once
// Handler records over the wire messages: `Req` wraps a ReqData, `Res` a ResData, `Data` one
// DataMeta. A record refers to its message and never copies it: every change made through a
// record changes that message, and copies of a record refer to the same message. A record made by
// NewReq/NewRes/NewData owns its message (shared); one made over a borrowed message (Req::Borrow,
// Res::Borrow, SetReq/SetRes with a raw pointer) does not, and that message must outlive it.
//
// Reads never fail: a missing parameter, description or session key reads as empty text (with
// found = false where the operation returns the flag). Writes into the session make one when the
// message has none; operations on a record without a message do nothing and read as empty.
// Thread-safety: none; a record and its message belong to the task that handles the call.
// Nothing blocks.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "brask/utils/messages.h"

namespace brask::utils {

// The framework's span handle, defined by the tracing adapter. Handlers get a non-owning pointer
// to it (nullptr when the call is not traced), so this header does not depend on tracing.
class Span;

// One data item (a DataMeta), shared with any list it was appended to.
class Data {
 public:
  Data();                                       // an empty item of its own (same as NewData())
  explicit Data(std::shared_ptr<DataMeta> dm);  // refers to that item (nullptr: none)

  void Append(std::string_view bytes);  // appends to the payload (copies the bytes)
  const std::string& Bytes() const;     // the payload ("Data" of the item)
  void SetParam(const std::string& key, std::string value);  // adds or replaces a description
  std::string GetParam(const std::string& key) const;        // empty text when missing

  DataMeta* Meta() const { return dm_.get(); }  // the wrapped item
  const std::shared_ptr<DataMeta>& SharedMeta() const { return dm_; }

 private:
  std::shared_ptr<DataMeta> dm_;
};

class Req {
 public:
  Req() = default;  // no message: reads are empty, Size() is -1
  explicit Req(std::shared_ptr<ReqData> rd) : rd_(std::move(rd)) {}
  // Refers to a message owned elsewhere (for example by the transport); it must outlive the record.
  static Req Borrow(ReqData* rd);

  void SetOp(std::string op);
  const std::string& Op() const;

  void SetParam(const std::string& key, std::string value);
  std::pair<std::string, bool> GetParam(const std::string& key) const;  // (value, found)
  StringMap& GetAllParam();  // the request's own map (a static empty map without a message)

  // Appends a new item holding exactly these bytes and this description.
  void Append(std::string bytes, StringMap desc = {});
  void AppendData(const ::brask::utils::Data& d);  // appends that very item, not a copy
  std::vector<::brask::utils::Data> Data() const;  // one record per item, referring to it

  void SetHandle(std::string h);
  const std::string& Handle() const;  // empty without a session
  void SetTraceID(std::string t);
  const std::string& TraceID() const;  // empty without a session
  void AppendSession(const std::string& key, std::string value);
  std::pair<std::string, bool> GetPeerIp() const;  // the session entry "PeerAddr"

  // Replaces the session with one read from its text form. When the current session has a trace
  // text, the new session keeps that trace text and (if any) the current session entries; the
  // handle always comes from the text. The session is replaced even when the text does not
  // parse; the parse error is returned.
  base::Status Session(std::string_view text);

  ReqData* GetReq() const { return rd_.get(); }  // the wrapped message; nullptr: none
  void SetReq(std::shared_ptr<ReqData> rd) { rd_ = std::move(rd); }
  void SetReq(ReqData* borrowed);  // refers to a message owned elsewhere (nullptr: none)
  int64_t Size() const;            // encoded size; -1 without a message

 private:
  ::brask::utils::Session* EnsureSession();

  std::shared_ptr<ReqData> rd_;
};

class Res {
 public:
  Res() = default;  // no message
  explicit Res(std::shared_ptr<ResData> rd) : rd_(std::move(rd)) {}
  static Res Borrow(ResData* rd);  // refers to a message owned elsewhere

  void SetParam(const std::string& key, std::string value);
  std::pair<std::string, bool> GetParam(const std::string& key) const;
  StringMap& GetAllParam();

  void SetError(int32_t code, std::string text);  // sets Code and ErrorInfo
  std::pair<int32_t, std::string> Error() const;  // (Code, ErrorInfo)

  void AppendData(const ::brask::utils::Data& d);  // appends that very item
  DataList& GetData();                             // the items themselves

  void SetHandle(std::string h);
  const std::string& Handle() const;
  void SetTraceID(std::string t);
  const std::string& TraceID() const;
  void AppendSession(const std::string& key, std::string value);
  StringMap* GetSess() const;  // the session map itself; nullptr without a session
  std::pair<std::string, bool> GetPeerIp() const;
  std::string Session() const;  // compact text form of the session; empty without one

  ResData* GetRes() const { return rd_.get(); }  // the wrapped message; nullptr: none
  void SetRes(std::shared_ptr<ResData> rd) { rd_ = std::move(rd); }
  void SetRes(ResData* borrowed);
  int64_t Size() const;  // encoded size; -1 without a message

 private:
  ::brask::utils::Session* EnsureSession();

  std::shared_ptr<ResData> rd_;
};

// Session key that holds the caller's address on a request and the server's own on a response.
inline constexpr std::string_view kPeerAddr = "PeerAddr";

// A request with empty op, a present empty session, no parameters and no items (encodes 12 00).
Req NewReq();
// A response with code 0, empty error text and a present empty session (encodes 1A 00).
Res NewRes();
// An empty item.
Data NewData();

}  // namespace brask::utils
