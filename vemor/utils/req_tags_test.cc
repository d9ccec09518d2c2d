#include "vemor/utils/req_tags.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vemor::utils {
namespace {

TEST(SpanReqMetaTest, TagsInOrder) {
  protocol::LoaderInput in;
  in.serviceId = "sid";
  in.serviceName = "svc";
  in.state = protocol::LoaderInput::ONCE;
  in.params = {{"ctrl", "hello"}, {"lang", "en"}};
  in.headers = {{"appid", "a1"}};
  protocol::MetaDesc e;
  e.name = "result";
  e.dataType = protocol::MetaDesc::AUDIO;
  e.attribute = {{"encoding", "raw"}, {"sample_rate", "16000"}};
  in.expect.push_back(e);
  std::vector<std::pair<std::string, std::string>> got;
  spanReqMeta([&](const std::string& k, const std::string& v) { got.emplace_back(k, v); },
              {{"SeqNo", "1"}, {"version", "v2"}}, in);
  std::vector<std::pair<std::string, std::string>> want = {
      {"serviceId", "sid"},
      {"serviceName", "svc"},
      {"sessState", "1"},
      {"protocol", "SeqNo=1;version=v2"},
      {"ctrl", "hello"},
      {"lang", "en"},
      {"parameter", "ctrl=hello;lang=en"},
      {"appid", "a1"},
      {"header", "appid=a1"},
      {"expect", "name=result;type=1;encoding=raw;sample_rate=16000"},
  };
  EXPECT_EQ(got, want);
}

TEST(SpanReqMetaTest, NoTaggerNoWork) {
  spanReqMeta(TagFn(), {}, protocol::LoaderInput());  // tracing off: nothing happens
}

}  // namespace
}  // namespace vemor::utils
