#pragma once
// Event media in an S3-compatible store. InitS3Info makes the process-wide session (one client
// on static keys); an s3Util is one task's writer on it. Objects live in the hourly bucket of
// the sid and are named by the sid; a stored medium keeps the decimal text of its length.
// s3Util is not thread-safe (one per task); the session is shared and thread-safe.
#include <memory>
#include <string>

#include "base/status.h"
#include "korrin/zandle/event.h"
#include "korrin/zandle/s3/s3_client.h"

namespace korrin::zandle {

// Makes the shared session; on failure logs "init s3 session failed : <reason>" and returns
// the reason, and every writer made afterwards fails its uploads.
base::Status InitS3Info(const std::string& access_key_id, const std::string& secret_key,
                        const std::string& endpoint);

// The same from complete client options (InitS3Info fills them from its arguments and the
// settings; tests shorten the bounds).
base::Status InitS3Session(s3::S3Client::Options options);

class s3Util {
 public:
  explicit s3Util(std::shared_ptr<s3::S3Client> svc);  // null: every upload fails

  // One object (header, line feed, data) for a single medium. An event with two or more media
  // would overwrite one key medium by medium, so it is written as one batch object instead.
  base::Status UploadMedia(EventData& ev);
  // One object: "ZANDLE_MULTI_MEDIA_DISPATCH_HEADER", line feed, the media list as indented
  // JSON. The data of the media is replaced by their lengths only after the upload succeeded.
  base::Status UploadMediaByBatch(EventData& ev);
  // Fetches the sid's object into the file prefix + sid (created or truncated, mode 0666).
  base::Status DownloadMedia(const std::string& sid, const std::string& prefix);

 private:
  base::Status Bucket(const EventData& ev, std::string* bucket);
  base::Status Batch(EventData& ev, const std::string& bucket);
  base::Status Put(const std::string& bucket, const std::string& key);  // uploads buffer_

  std::shared_ptr<s3::S3Client> svc_;
  std::string buffer_;  // reused for every object body
};

// A writer on the shared session.
std::unique_ptr<s3Util> NewS3Util();

}  // namespace korrin::zandle
