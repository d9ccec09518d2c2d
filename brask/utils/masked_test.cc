// Masked and cut text forms for logs.
#include "brask/utils/masked.h"

#include <gtest/gtest.h>

namespace brask::utils {
namespace {

TEST(MaskedTest, UrlPasswordsAreMaskedOtherUrlsKept) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://ops:S3cretPw@127.0.0.1:8080", "http://ops:***@127.0.0.1:8080"},
      {"http://ops:S3cretPw@127.0.0.1:8080/path?q=1", "http://ops:***@127.0.0.1:8080/path?q=1"},
      {"http://ops@127.0.0.1:8080", "http://ops@127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUrl(c.url), c.want) << c.url;
}

TEST(MaskedTest, TheOptionTextMasksTheDefaultsAndTheCompanionPassword) {
  CfgOption o;
  o.url = "http://ops:S3cretPw@127.0.0.1:9";
  o.def = "[redis]\npasswd = \"hunter2\"\n";
  const std::string text = MaskedOption(o);
  EXPECT_EQ(text.find("S3cretPw"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("url:http://ops:***@127.0.0.1:9"), std::string::npos) << text;
  EXPECT_EQ(o.url, "http://ops:S3cretPw@127.0.0.1:9");  // the record itself is unchanged
}

TEST(MaskedTest, PeerTextIsCutWithAMark) {
  const std::string exact(kPeerTextMax, 'a');
  EXPECT_EQ(PeerText(exact), exact);
  const std::string big(4 << 20, 'b');
  const std::string cut = PeerText(big);
  EXPECT_EQ(cut, std::string(kPeerTextMax, 'b') + "...(cut, 4194304 bytes)");
  EXPECT_EQ(PeerText(base::Status(big)), cut);
  EXPECT_EQ(PeerText(base::Status()), "<nil>");

  EXPECT_EQ(PeerList({}), "[]");
  EXPECT_EQ(PeerList({"a:1", "b:2"}), "[a:1 b:2]");
  const std::string list = PeerList({"a:1", big, "c:3"});
  EXPECT_EQ(list.substr(0, 5), "[a:1 ");
  EXPECT_EQ(list.size(), kPeerTextMax + std::string("...(cut, 4194314 bytes)").size());
  EXPECT_NE(list.find("...(cut, 4194314 bytes)"), std::string::npos) << list.substr(kPeerTextMax);
  // Many small items are cut as a whole too.
  std::vector<std::string> many(1000, "10.0.0.1:80");
  EXPECT_LE(PeerList(many).size(), kPeerTextMax + 32);
}

}  // namespace
}  // namespace brask::utils
