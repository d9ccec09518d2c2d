#pragma once
// The discovery client's HTTP requests to the companion service, over libcurl.
//
// Client is the one HTTP client of the package (PackageClient()); tests may make their own with
// shorter bounds. Every request is bounded on its own: connecting may take connect_timeout, the
// whole request (connect, send, answer) request_timeout; an answer body larger than max_body is a
// read error. A Client has no mutable state and may be used from any thread at once; requests
// block their caller for at most request_timeout.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/status.h"

namespace pelkin::utils::httputil {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{1000};  // TCP connect bound
  std::chrono::milliseconds request_timeout{1000};  // whole request bound, connect included
  std::size_t max_body = 1 << 20;                   // largest answer body accepted (bytes)
};

struct Response {
  long status = 0;   // HTTP status code
  std::string body;  // the whole answer body
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  const ClientOptions& options() const { return options_; }
  // One request. A transport failure (refused, time-out, oversized answer) is an error whose
  // text names the method and the URL (its password masked); an HTTP status is never an error.
  base::Result<Response> Do(const std::string& method, const std::string& url,
                            const std::string& content_type, const std::string& body) const;

 private:
  const ClientOptions options_;
};

// url with the password of its user information ("scheme://user:pw@host…") as "***": the form in
// which a URL is written to logs and error texts. Other URLs are returned as they are.
std::string MaskUrlPassword(const std::string& url);

// The package's client, made on first use with the default bounds.
std::shared_ptr<Client> PackageClient();

// GET. A status other than 200 is written as "status_code: <status>" on the standard error log,
// and the body is returned all the same.
base::Result<std::string> DoGet(const Client& client, const std::string& url);
// POST with that content type; the status is not looked at.
base::Result<std::string> DoPost(const Client& client, const std::string& content_type,
                                 const std::string& url, const std::string& body);

}  // namespace pelkin::utils::httputil
