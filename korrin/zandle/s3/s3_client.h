#pragma once
// A small S3 client over libcurl: SigV4-signed (static keys, no session token), path-style
// "http://<endpoint>/<bucket>/<key>" without TLS. Upload sends a body of at most one part with
// PutObject and a larger one as a multipart upload (parts of kPartSize, kInFlight at a time; a
// failed part aborts the upload). Download fills a file from ranged GETs of kPartSize.
//
// Thread-safe: every request uses its own curl handle. Requests give up when connecting takes
// longer than connect_timeout, no byte moves for stall_timeout, or the whole request outlasts
// RequestLimit: a store that answers and then trickles cannot hold a caller longer than that.
// Failure texts carry the
// store's error code and message ("NoSuchBucket: The specified bucket does not exist") or the
// transport failure; they never hold the secret key or the Authorization header.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace korrin::zandle::s3 {

constexpr std::size_t kPartSize = 5242880;
constexpr int kInFlight = 5;
constexpr std::size_t kMaxErrorBody = 64 * 1024;

class S3Client {
 public:
  struct Options {
    std::string access_key_id;
    std::string secret_key;
    std::string endpoint;  // "host:port" or "http://host:port"
    std::string region = "us-east-1";
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::seconds stall_timeout{10};
    // The slowest transfer still waited for, in bytes a second (256 KiB/s: a 5 MiB part in 20 s).
    std::int64_t min_rate = 262144;
  };
  // The whole-request bound for a request that may move `bytes` (body sent plus answer accepted):
  // twice connect_timeout plus the bytes at min_rate.
  static std::chrono::milliseconds RequestLimit(const Options& options, std::size_t bytes);
  // Fails (with the reason) when the endpoint is empty or cannot be parsed.
  static base::Result<std::shared_ptr<S3Client>> Make(Options options);

  base::Status PutObject(const std::string& bucket, const std::string& key, std::string_view body);
  base::Result<std::string> CreateMultipartUpload(const std::string& bucket,
                                                  const std::string& key);
  base::Result<std::string> UploadPart(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int part_number,
                                       std::string_view body);  // -> ETag
  base::Status CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id,
                                       const std::vector<std::string>& etags);
  base::Status AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id);
  struct Range {
    std::string body;
    std::int64_t total = 0;  // the object's size, from Content-Range
  };
  base::Result<Range> GetRange(const std::string& bucket, const std::string& key,
                               std::int64_t first, std::int64_t last);

  base::Status Upload(const std::string& bucket, const std::string& key, std::string_view body);
  base::Status Download(const std::string& bucket, const std::string& key, int fd);

  const std::string& host() const { return host_; }  // "host:port"

  struct Response;  // one HTTP exchange

 private:
  explicit S3Client(Options options, std::string host);
  Response Send(const std::string& method, const std::string& bucket, const std::string& key,
                const std::vector<std::pair<std::string, std::string>>& query,
                std::string_view body,
                const std::vector<std::pair<std::string, std::string>>& extra_headers,
                std::size_t body_limit);
  std::string Redact(std::string text) const;

  const Options options_;
  const std::string host_;
};

}  // namespace korrin::zandle::s3
