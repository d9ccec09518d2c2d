// Media uploads against s3rver (a CTest fixture starts it; S3RVER_DIR names its directory).
#include "korrin/zandle/s3_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korrin/zandle/test_support.h"
#include "test/support/temp_dir.h"

namespace korrin::zandle {
namespace {

using testing::kSid;
namespace fs = std::filesystem;

constexpr char kBucket[] = "zandle-2023-11-14-22";  // configured by the fixture
// One hour later: a bucket that does not exist.
const std::string kOtherSid = "0123456789abcd18bd0345680xxxxxxx";

// Tests run in parallel processes against one store: each writes objects of its own sid (same
// hour, so the same bucket).
std::string SidOf(char tag) { return kSid.substr(0, 31) + tag; }

std::string Endpoint() {
  const char* dir = std::getenv("S3RVER_DIR");
  if (dir == nullptr) return "";
  std::ifstream in(fs::path(dir) / "port");
  std::string port;
  in >> port;
  return "127.0.0.1:" + port;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ZandleS3Test : public testing::ZandleTest {
 protected:
  void SetUp() override {
    ZandleTest::SetUp();
    ASSERT_FALSE(Endpoint().empty()) << "S3RVER_DIR is not set: run through ctest";
    ASSERT_TRUE(InitS3Info("S3RVER", "S3RVER", Endpoint()).ok());
    util_ = NewS3Util();
    auto c = s3::S3Client::Make({"S3RVER", "S3RVER", Endpoint()});
    ASSERT_TRUE(c.ok());
    reader_ = *c;
    gauges().consumerOSSSendGauge = 0;
  }
  std::string Object(const std::string& key, const std::string& bucket = kBucket) {
    const ::test::TempDir tmp("zandle_s3_object");
    const std::string path = tmp.path() + "/object";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    const base::Status st = reader_->Download(bucket, key, fd);
    ::close(fd);
    EXPECT_TRUE(st.ok()) << st.text();
    return ReadFile(path);
  }
  std::unique_ptr<s3Util> util_;
  std::shared_ptr<s3::S3Client> reader_;
};

TEST_F(ZandleS3Test, OneMediumIsOneObjectNamedBySid) {
  const std::string sid = SidOf('1');
  struct Case {
    std::string header, data;
  };
  const Case cases[] = {{"rate=16000", std::string(3200, 'x')}, {"empty", ""}, {"", "d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto ev = newEvent(1, sid);
    ev->Media("k", "audio", c.header, SharedBytes::Copy(c.data));
    ASSERT_TRUE(util_->UploadMedia(*ev).ok());
    EXPECT_EQ(Object(sid), c.header + "\n" + c.data);
    EXPECT_EQ(ev->Medias[0]->Data.view(), std::to_string(c.data.size()));
  }
  EXPECT_EQ(gauges().consumerOSSSendGauge, 3);
}

TEST_F(ZandleS3Test, SeveralMediaBecomeOneBatchObject) {
  const std::string sid = SidOf('2');
  for (const bool batch_call : {true, false}) {
    SCOPED_TRACE(batch_call);
    gauges().consumerOSSSendGauge = 0;
    auto ev = newEvent(1, sid);
    ev->Media("a", "audio", "h<1>", SharedBytes::Copy("ab"));
    ev->Media("b", "text", "", SharedBytes::Copy(""));
    ev->Media("c", "image", "h3", SharedBytes::Copy("xyz"));
    const std::string json =
        "[\n"
        "  {\n    \"key\": \"a\",\n    \"type\": \"audio\",\n    \"header\": "
        "\"h\\u003c1\\u003e\",\n"
        "    \"data\": \"YWI=\"\n  },\n"
        "  {\n    \"key\": \"b\",\n    \"type\": \"text\",\n    \"header\": \"\",\n"
        "    \"data\": \"\"\n  },\n"
        "  {\n    \"key\": \"c\",\n    \"type\": \"image\",\n    \"header\": \"h3\",\n"
        "    \"data\": \"eHl6\"\n  }\n"
        "]";
    // UploadMedia of several media writes the batch form too, so that no medium is lost.
    const base::Status st = batch_call ? util_->UploadMediaByBatch(*ev) : util_->UploadMedia(*ev);
    ASSERT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(Object(sid), "ZANDLE_MULTI_MEDIA_DISPATCH_HEADER\n" + json);
    EXPECT_EQ(gauges().consumerOSSSendGauge, 1);
    EXPECT_EQ(ev->Medias[0]->Data.view(), "2");
    EXPECT_EQ(ev->Medias[1]->Data.view(), "0");
    EXPECT_EQ(ev->Medias[2]->Data.view(), "3");
  }
}

TEST_F(ZandleS3Test, FailedUploadsChangeNothing) {
  auto ev = newEvent(1, kOtherSid);
  ev->Media("a", "audio", "h", SharedBytes::Copy("ab"));
  ev->Media("b", "audio", "h", SharedBytes::Copy("cd"));
  const std::string want =
      "upload event to s3 failed with : NoSuchBucket: The specified bucket does not exist "
      "(status code: 404)";
  EXPECT_EQ(util_->UploadMediaByBatch(*ev).text(), want);
  EXPECT_EQ(util_->UploadMedia(*ev).text(), want);
  ev->Medias.pop_back();
  EXPECT_EQ(util_->UploadMedia(*ev).text(), want);
  EXPECT_EQ(ev->Medias[0]->Data.view(), "ab");
  EXPECT_EQ(gauges().consumerOSSSendGauge, 0);
  EXPECT_EQ(RuntimeErrorInterpolation(), "zandle - " + want);

  const std::string bad = kSid.substr(1);
  ev->Sid = bad;
  EXPECT_EQ(util_->UploadMedia(*ev).text(), "parse event sid error : invalid sid : " + bad);
  EXPECT_EQ(RuntimeErrorInterpolation(), "zandle - parse event sid error, invalid sid " + bad);
  EXPECT_EQ(util_->DownloadMedia(bad, "/tmp/").text(), "invalid sid " + bad);
}

TEST_F(ZandleS3Test, SessionNeedsAUsableEndpoint) {
  const std::string sid = SidOf('3');
  struct Case {
    std::string endpoint;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"http://", false},
      {"https://" + Endpoint(), false},
      {"ftp://h:1", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:x", false},
      {"bad host:1", false},
      {Endpoint(), true},
      {"http://" + Endpoint(), true},
      {"http://" + Endpoint() + "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Reset();
    const base::Status st = InitS3Info("S3RVER", "S3RVER", c.endpoint);
    EXPECT_EQ(st.ok(), c.ok) << st.text();
    auto ev = newEvent(1, sid);
    ev->Media("k", "audio", "h", SharedBytes::Copy("d"));
    const base::Status up = NewS3Util()->UploadMedia(*ev);
    EXPECT_EQ(up.ok(), c.ok) << up.text();
    if (!c.ok) {
      EXPECT_EQ(log_->Messages("error").front(), "zandle - init s3 session failed : " + st.text());
      EXPECT_EQ(up.text(), "upload event to s3 failed with : s3 session is not init well");
    }
  }
}

TEST_F(ZandleS3Test, LargeBodiesGoUpInPartsAndComeBackInRanges) {
  const std::string sid = SidOf('4');
  std::string body(2 * s3::kPartSize + 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4099);
  auto ev = newEvent(1, sid);
  ev->Media("big", "audio", "h", SharedBytes::Copy(body));
  ASSERT_TRUE(util_->UploadMedia(*ev).ok());
  EXPECT_EQ(ev->Medias[0]->Data.view(), std::to_string(body.size()));

  const fs::path prefix = fs::path(::testing::TempDir()) / "zandle_dl_";
  ASSERT_TRUE(util_->DownloadMedia(sid, prefix.string()).ok());
  const std::string got = ReadFile(prefix.string() + sid);
  EXPECT_TRUE(got == "h\n" + body) << got.size();
  fs::remove(prefix.string() + sid);

  EXPECT_FALSE(util_->DownloadMedia(sid, "/nonexistent-dir/").ok());
  EXPECT_EQ(RuntimeErrorInterpolation().rfind("zandle - failed to create file ", 0), 0u);
}

TEST_F(ZandleS3Test, KeysWithAwkwardCharactersRoundTrip) {
  for (const std::string key : {"a/b/c", "q?x=1&y", "100%", "with blanks ", "caf\xc3\xa9+~"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(reader_->PutObject(kBucket, key, "body of " + key).ok());
    auto r = reader_->GetRange(kBucket, key, 0, 1000);
    ASSERT_TRUE(r.ok()) << r.status().text();
    EXPECT_EQ(r->body, "body of " + key);
  }
}

}  // namespace
}  // namespace korrin::zandle
