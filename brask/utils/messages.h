#pragma once
// The framework's wire messages of schema "brask.proto" (package "utils") as plain C++ records,
// with our own proto3 codec (Marshal/MarshalTo/Size/Unmarshal) and compact text form (String).
// No gRPC or protobuf header is needed to use them; brask/utils/rpc.h plugs them into gRPC.
//
// Encoding: fields in ascending number; empty texts, zero code and empty maps are not written; a
// present session is always written (even empty); map entries always carry key and value. Text
// fields hold any bytes (no UTF-8 check). Decoding merges into what is there, drops unknown fields
// and fails with fixed texts ("unexpected EOF", "proto: ReqData: illegal tag 0 (wire type 0)",
// ...).
//
// Ownership: a message owns its fields. Data items are held by shared_ptr so that the handler
// records (handler.h) can share one item between a list and a `Data` record; copying a message
// therefore shares its data items (use Clone() for a deep copy).
// Thread-safety: none; a message must not change while another task encodes or reads it.
// Nothing blocks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"

namespace brask::utils {

// map<string, string> of the schema.
using StringMap = std::unordered_map<std::string, std::string>;

// "utils.Session": the session part of a request or response.
struct Session {
  static constexpr std::string_view kFullName = "utils.Session";
  static constexpr int kIndex = 0;  // index of the message in "brask.proto"

  std::string T;   // 1: trace meta text of the caller's span
  std::string H;   // 2: session handle
  StringMap Sess;  // 3: session key/values ("PeerAddr", ...)

  const std::string& GetT() const { return T; }
  const std::string& GetH() const { return H; }
  const StringMap& GetSess() const { return Sess; }

  size_t Size() const;
  base::Result<std::string> Marshal() const;
  // Writes the encoding into buf, which holds at least Size() bytes; returns the bytes written.
  base::Result<size_t> MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view bytes);  // merges into this message
  void Reset() { *this = Session(); }
  std::string String() const;  // compact text form: t:"a" h:"b" sess:<key:"k" value:"v">
  bool operator==(const Session&) const = default;
};

// "utils.DataMeta": one data item.
struct DataMeta {
  static constexpr std::string_view kFullName = "utils.DataMeta";
  static constexpr int kIndex = 1;

  std::string Data;  // 1: payload (bytes)
  StringMap Desc;    // 3: description key/values

  const std::string& GetData() const { return Data; }
  const StringMap& GetDesc() const { return Desc; }

  size_t Size() const;
  base::Result<std::string> Marshal() const;
  base::Result<size_t> MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view bytes);
  void Reset() { *this = DataMeta(); }
  std::string String() const;
  bool operator==(const DataMeta&) const = default;
};

// A data list: every item must be present (a null item is not a valid message; encoding fails).
using DataList = std::vector<std::shared_ptr<DataMeta>>;

// True when both lists hold equal items in the same order (compares contents, not pointers).
bool DataListEqual(const DataList& a, const DataList& b);

// "utils.ReqData": the request of "/utils.BraskCall/call".
struct ReqData {
  static constexpr std::string_view kFullName = "utils.ReqData";
  static constexpr int kIndex = 2;

  std::string Op;            // 1: operation name
  std::optional<Session> S;  // 2: session; may be absent
  StringMap Param;           // 3: request parameters
  DataList Data;             // 4: data items, in order

  const std::string& GetOp() const { return Op; }
  const Session* GetS() const { return S ? &*S : nullptr; }  // nullptr: no session
  const StringMap& GetParam() const { return Param; }
  const DataList& GetData() const { return Data; }

  size_t Size() const;
  base::Result<std::string> Marshal() const;
  base::Result<size_t> MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view bytes);
  void Reset() { *this = ReqData(); }
  std::string String() const;
  ReqData Clone() const;  // deep copy: data items are copied, not shared
  bool operator==(const ReqData& o) const {
    return Op == o.Op && S == o.S && Param == o.Param && DataListEqual(Data, o.Data);
  }
};

// "utils.ResData": the response of "/utils.BraskCall/call".
struct ResData {
  static constexpr std::string_view kFullName = "utils.ResData";
  static constexpr int kIndex = 3;

  int32_t Code = 0;          // 1: result code, 0 for success
  std::string ErrorInfo;     // 2: error text
  std::optional<Session> S;  // 3: session; may be absent
  StringMap Param;           // 4: response parameters
  DataList Data;             // 5: data items, in order

  int32_t GetCode() const { return Code; }
  const std::string& GetErrorInfo() const { return ErrorInfo; }
  const Session* GetS() const { return S ? &*S : nullptr; }
  const StringMap& GetParam() const { return Param; }
  const DataList& GetData() const { return Data; }

  size_t Size() const;
  base::Result<std::string> Marshal() const;
  base::Result<size_t> MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view bytes);
  void Reset() { *this = ResData(); }
  std::string String() const;
  ResData Clone() const;
  bool operator==(const ResData& o) const {
    return Code == o.Code && ErrorInfo == o.ErrorInfo && S == o.S && Param == o.Param &&
           DataListEqual(Data, o.Data);
  }
};

// "utils.Request": the request of "/utils.ToolBox/cmdserver" (admin commands).
struct Request {
  static constexpr std::string_view kFullName = "utils.Request";
  static constexpr int kIndex = 4;

  std::string Query;    // 1: JSON object: "cmd" and its arguments
  std::string Headers;  // 2: JSON object; "method" must be "GET"
  std::string Body;     // 3: not read by the server

  const std::string& GetQuery() const { return Query; }
  const std::string& GetHeaders() const { return Headers; }
  const std::string& GetBody() const { return Body; }

  size_t Size() const;
  base::Result<std::string> Marshal() const;
  base::Result<size_t> MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view bytes);
  void Reset() { *this = Request(); }
  std::string String() const;
  bool operator==(const Request&) const = default;
};

// "utils.Response": the response of "/utils.ToolBox/cmdserver".
struct Response {
  static constexpr std::string_view kFullName = "utils.Response";
  static constexpr int kIndex = 5;

  std::string Headers;  // 1: not filled by the server
  std::string Body;     // 2: the command's output text

  const std::string& GetHeaders() const { return Headers; }
  const std::string& GetBody() const { return Body; }

  size_t Size() const;
  base::Result<std::string> Marshal() const;
  base::Result<size_t> MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view bytes);
  void Reset() { *this = Response(); }
  std::string String() const;
  bool operator==(const Response&) const = default;
};

// Getters that answer the empty value for an absent message (nullptr), as the schema's getters do.
const std::string& GetT(const Session* m);
const std::string& GetH(const Session* m);
const std::string& GetOp(const ReqData* m);
const Session* GetS(const ReqData* m);
const Session* GetS(const ResData* m);
int32_t GetCode(const ResData* m);
const std::string& GetErrorInfo(const ResData* m);

// Reads the compact text form of a Session (what Session::String and Res::Session write, and the
// standard Protocol Buffers text format in general) into *out, merging into it. On a syntax error
// *out keeps what was read before the error and the error says where ("line 1.5: ...").
base::Status ParseSessionText(std::string_view text, Session* out);

}  // namespace brask::utils
