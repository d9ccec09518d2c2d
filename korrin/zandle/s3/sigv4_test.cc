#include "korrin/zandle/s3/sigv4.h"

#include <gtest/gtest.h>

namespace korrin::zandle::s3 {
namespace {

constexpr char kKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SignInput Example(std::string method, std::string uri,
                  std::vector<std::pair<std::string, std::string>> query,
                  std::vector<std::pair<std::string, std::string>> headers, std::string hash) {
  SignInput in;
  in.method = std::move(method);
  in.canonical_uri = std::move(uri);
  in.query = std::move(query);
  in.headers = std::move(headers);
  in.headers.push_back({"Host", "examplebucket.s3.amazonaws.com"});
  in.headers.push_back({"x-amz-date", "20130524T000000Z"});
  in.headers.push_back({"x-amz-content-sha256", hash});
  in.payload_hash = std::move(hash);
  in.amz_date = "20130524T000000Z";
  in.region = "us-east-1";
  return in;
}

// The signature examples published for S3 requests signed with version 4.
TEST(ZandleSigV4Test, PublishedExamples) {
  struct Case {
    const char* name;
    SignInput in;
    const char* signature;
  };
  const std::string put_hash = Sha256Hex("Welcome to Amazon S3.");
  EXPECT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  const Case cases[] = {
      {"GET object with a range",
       Example("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmptyHash),
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       Example("PUT", "/" + UriEncode("test$file.text", true), {},
               {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
               put_hash),
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle", Example("GET", "/", {{"lifecycle", ""}}, {}, kEmptyHash),
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing",
       Example("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmptyHash),
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Signature(c.in, kSecret), c.signature);
  }
  EXPECT_EQ(Authorization(cases[0].in, kKeyId, kSecret),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(StringToSign(cases[0].in),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(ZandleSigV4Test, EncodesKeysAndQueries) {
  struct Case {
    std::string in;
    bool keep_slash;
    const char* want;
  };
  const Case cases[] = {
      {"a/b?c%d e\xc3\xa9~_.-", true, "a/b%3Fc%25d%20e%C3%A9~_.-"},
      {"a/b+c=", false, "a%2Fb%2Bc%3D"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want) << c.in;
  EXPECT_EQ(CanonicalQuery({{"uploadId", "a/b c"}, {"partNumber", "2"}, {"uploads", ""}}),
            "partNumber=2&uploadId=a%2Fb%20c&uploads=");
}

}  // namespace
}  // namespace korrin::zandle::s3
