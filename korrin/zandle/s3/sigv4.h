#pragma once
// AWS Signature Version 4 for S3 requests: canonical request, string to sign, signature and the
// Authorization header value. Pure functions; thread-safe. The secret key only enters the HMAC.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::zandle::s3 {

struct SignInput {
  std::string method;         // "GET", "PUT", ...
  std::string canonical_uri;  // already URI-encoded path, e.g. "/bucket/test%24file.text"
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  // Headers to sign: names in any case, values as sent (trimmed when signed).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // lower-case hex SHA-256 of the body
  std::string amz_date;      // "20130524T000000Z"
  std::string region;        // "us-east-1"
  std::string service = "s3";
};

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash).
std::string UriEncode(std::string_view s, bool keep_slash);
std::string Sha256Hex(std::string_view data);
// "name=value&..." sorted by name, both encoded: the canonical and the sent query string.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

std::string CanonicalRequest(const SignInput& in);
std::string StringToSign(const SignInput& in);
std::string Signature(const SignInput& in, std::string_view secret_key);
// "AWS4-HMAC-SHA256 Credential=<id>/<scope>, SignedHeaders=<names>, Signature=<hex>".
std::string Authorization(const SignInput& in, std::string_view access_key_id,
                          std::string_view secret_key);

}  // namespace korrin::zandle::s3
