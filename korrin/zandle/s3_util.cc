#include "korrin/zandle/s3_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "korrin/zandle/avro.h"
#include "korrin/zandle/json_writer.h"
#include "korrin/zandle/log.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {
namespace {

constexpr char kBatchHeader[] = "ZANDLE_MULTI_MEDIA_DISPATCH_HEADER";

std::mutex& SessionMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::shared_ptr<s3::S3Client>& Session() {  // guarded by SessionMu()
  static auto* s = new std::shared_ptr<s3::S3Client>();
  return *s;
}

void ToLength(Medium& m) { m.Data = SharedBytes::Copy(std::to_string(m.Data.size())); }

}  // namespace

base::Status InitS3Info(const std::string& access_key_id, const std::string& secret_key,
                        const std::string& endpoint) {
  s3::S3Client::Options o;
  o.access_key_id = access_key_id;
  o.secret_key = secret_key;
  o.endpoint = endpoint;
  o.stall_timeout = std::chrono::seconds(2 * static_cast<std::int64_t>(GetSettings()->LingerSec));
  return InitS3Session(std::move(o));
}

base::Status InitS3Session(s3::S3Client::Options options) {
  auto client = s3::S3Client::Make(std::move(options));
  std::lock_guard lk(SessionMu());
  if (!client.ok()) {
    Session().reset();
    errorf("init s3 session failed : %v", client.status().text());
    return client.status();
  }
  Session() = *client;
  return base::Status();
}

std::unique_ptr<s3Util> NewS3Util() {
  std::shared_ptr<s3::S3Client> svc;
  {
    std::lock_guard lk(SessionMu());
    svc = Session();
  }
  return std::make_unique<s3Util>(std::move(svc));
}

s3Util::s3Util(std::shared_ptr<s3::S3Client> svc) : svc_(std::move(svc)) {}

base::Status s3Util::Bucket(const EventData& ev, std::string* bucket) {
  *bucket = ParseSidTs2SaveName(ev.Sid);
  if (bucket->empty()) {
    errorf("parse event sid error, invalid sid %s", ev.Sid);
    return base::Status("parse event sid error : invalid sid : " + ev.Sid);
  }
  debugf("parse event sid to bucket name : %s", *bucket);
  return base::Status();
}

base::Status s3Util::Put(const std::string& bucket, const std::string& key) {
  const base::Status st =
      svc_ ? svc_->Upload(bucket, key, buffer_) : base::Status("s3 session is not init well");
  if (!st.ok()) {
    errorfCounted("upload event to s3 failed with : %v", st.text());
    return base::Status("upload event to s3 failed with : " + st.text());
  }
  debugf("upload a event to s3 successful");
  gauges().consumerOSSSendGauge.fetch_add(1);
  return base::Status();
}

base::Status s3Util::UploadMedia(EventData& ev) {
  std::string bucket;
  if (auto st = Bucket(ev, &bucket); !st.ok()) return st;
  if (ev.Medias.size() >= 2) return Batch(ev, bucket);
  for (const auto& m : ev.Medias) {
    if (!m) continue;
    buffer_.clear();
    buffer_.append(m->Header);
    buffer_.push_back('\n');
    buffer_.append(m->Data.view());
    if (auto st = Put(bucket, ev.Sid); !st.ok()) return st;
    ToLength(*m);
  }
  return base::Status();
}

base::Status s3Util::UploadMediaByBatch(EventData& ev) {
  std::string bucket;
  if (auto st = Bucket(ev, &bucket); !st.ok()) return st;
  return Batch(ev, bucket);
}

base::Status s3Util::Batch(EventData& ev, const std::string& bucket) {
  buffer_.clear();
  buffer_.append(kBatchHeader);
  buffer_.push_back('\n');
  JsonWriter w(buffer_);
  WriteMediaList(w, ev.Medias);
  if (auto st = Put(bucket, ev.Sid); !st.ok()) return st;
  for (const auto& m : ev.Medias) {
    if (m) ToLength(*m);
  }
  return base::Status();
}

base::Status s3Util::DownloadMedia(const std::string& sid, const std::string& prefix) {
  const std::string bucket = ParseSidTs2SaveName(sid);
  if (bucket.empty()) return base::Status("invalid sid " + sid);
  const std::string path = prefix + sid;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::string reason = "open " + path + ": " + std::strerror(errno);
    errorf("failed to create file %v", reason);
    return base::Status(reason);
  }
  const base::Status st =
      svc_ ? svc_->Download(bucket, sid, fd) : base::Status("s3 session is not init well");
  ::close(fd);
  if (!st.ok()) {
    errorf("failed to download item %v", st.text());
    return st;
  }
  return base::Status();
}

}  // namespace korrin::zandle
