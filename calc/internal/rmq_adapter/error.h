#pragma once
// Error: the failure value of the message service client, its codecs and transports. It keeps
// the kind of failure (transport, protocol, application exception, the service's MTRRPCException,
// or plain) and its type number, because callers and tests tell failures apart by them.
// A plain value; copy freely.
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace calc::rmq_adapter {

class MTRRPCException;

enum class ErrorKind { kNone, kPlain, kTransport, kProtocol, kApplication, kService };

// Transport error types.
inline constexpr int kTransportUnknown = 0;
inline constexpr int kTransportNotOpen = 1;
inline constexpr int kTransportAlreadyOpen = 2;
inline constexpr int kTransportTimedOut = 3;
inline constexpr int kTransportEndOfFile = 4;

// Protocol error types.
inline constexpr int kProtocolUnknown = 0;
inline constexpr int kProtocolInvalidData = 1;
inline constexpr int kProtocolNegativeSize = 2;
inline constexpr int kProtocolSizeLimit = 3;
inline constexpr int kProtocolBadVersion = 4;
inline constexpr int kProtocolDepthLimit = 6;

// Application exception types.
inline constexpr int kAppUnknown = 0;
inline constexpr int kAppUnknownMethod = 1;
inline constexpr int kAppInvalidMessageType = 2;
inline constexpr int kAppWrongMethodName = 3;
inline constexpr int kAppBadSequenceId = 4;

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error Plain(std::string text) { return Error(ErrorKind::kPlain, 0, std::move(text)); }
  static Error Transport(int type, std::string text) {
    return Error(ErrorKind::kTransport, type, std::move(text));
  }
  static Error Protocol(int type, std::string text) {
    return Error(ErrorKind::kProtocol, type, std::move(text));
  }
  static Error Application(int type, std::string text) {
    return Error(ErrorKind::kApplication, type, std::move(text));
  }
  // The service's own failure report; text() is its String(), type() its ID.
  static Error Service(const MTRRPCException& e);

  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  int type() const { return type_; }
  const std::string& text() const { return text_; }
  // The exception record of a kService error; nullptr for every other kind.
  const MTRRPCException* rpc_exception() const { return rpc_.get(); }

  // The same failure with prefix in front of its text. Transport, protocol and application
  // errors keep their kind and type; any other failure becomes a plain error.
  Error Prepend(std::string_view prefix) const;

  // For callers that only log or pass on the failure: the text, and the type as the code.
  base::Status ToStatus() const { return ok() ? base::Status() : base::Status(text_, type_); }

 private:
  Error(ErrorKind kind, int type, std::string text)
      : kind_(kind), type_(type), text_(std::move(text)) {}

  ErrorKind kind_ = ErrorKind::kNone;
  int type_ = 0;
  std::string text_;
  std::shared_ptr<const MTRRPCException> rpc_;
};

}  // namespace calc::rmq_adapter
