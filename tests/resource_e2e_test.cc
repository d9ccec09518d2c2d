// Personal resources end to end: vemor with resources on (channel 2) reads the cells that a
// one-shot request's headers name through librulk.so from the stand-in HBase gateway (in this
// process), caches them and loads them into the scripted engine before its execution; the engine
// answers an item "resources" with the ids and bytes it was given.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/eventually.h"
#include "tests/e2e_messages.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"
#include "tests/vemor_process.h"

namespace vemor::e2e {
namespace {

using brask::utils::ResData;
using protocol::LoaderInput;
using protocol::LoaderOutput;
using Headers = std::map<std::string, std::string>;

constexpr int64_t kStamp = 1700000000000;  // ms

// One header-listed file: the cell res/<row>/f:<qualifier>, read through the VIP gateways when
// vip is set.
struct File {
  std::string name, row, qualifier;
  bool vip = false;
};

Headers FileHeaders(const std::vector<File>& files) {
  Headers h;
  std::string list;
  for (const File& f : files) {
    list += (list.empty() ? "" : ";") + f.name;
    const std::string p = "res.ovrin." + f.name + ".";
    h[p + "table"] = "res";
    h[p + "family"] = "f";
    h[p + "rowkey"] = f.row;
    h[p + "qualifier"] = f.qualifier;
    if (f.vip) h[p + "group"] = "vip";
  }
  h["res.ovrin.files"] = list;
  return h;
}

// The key the engine gets for a file: its six coordinates joined (rowkey.hash is empty here).
std::string EngineKey(const File& f) { return "resf" + f.row + f.qualifier + (f.vip ? "vip" : ""); }

struct Load {
  unsigned id = 0;
  std::string key, data;
};

// The engine's "resources" answer: lines "<id>:<key>:<data>" (the test's data has no ':').
std::vector<Load> ParseLoads(const std::string& text) {
  std::vector<Load> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':'), last = line.rfind(':');
    if (first == std::string::npos) continue;
    out.push_back({static_cast<unsigned>(std::stoul(line.substr(0, first))),
                   first == last ? "" : line.substr(first + 1, last - first - 1),
                   line.substr(last + 1)});
  }
  return out;
}

std::set<unsigned> Ids(const std::vector<Load>& loads) {
  std::set<unsigned> out;
  for (const Load& l : loads) out.insert(l.id);
  return out;
}

std::map<std::string, std::string> Data(const std::vector<Load>& loads) {
  std::map<std::string, std::string> out;
  for (const Load& l : loads) out[l.key] = l.data;
  return out;
}

class ResourceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string config = TestConfig();
    const std::string off = "[resource]\nable = false\n";
    config.replace(config.find(off), off.size(), "[resource]\nable = true\nchannel = 2\n");
    const std::string gw = gateway_.address();
    p_ = std::make_unique<VemorProcess>(
        config, StartArgs(), VEMOR_FIXTURES_DIR "/scripted",
        std::vector<std::string>{"LOADER_RES_TIMEOUT=1500"}, [gw](const std::string& dir) {
          // No configuration centre answers: the router serves service.conf.
          std::ofstream(dir + "/rulk.cfg")
              << "[rulk]\nservice_name = hbase\nservice_tag = default\n"
                 "service_http = 127.0.0.1:1\nasync_workers = 2\n"
                 "[rpc]\nconn_timeout = 500\nsend_timeout = 2500\nrecv_timeout = 2500\n";
          std::ofstream(dir + "/service.conf") << "[hbase]\ndefault = " << gw << "\n";
        });
    ASSERT_TRUE(p_->WaitServing()) << p_->out() << p_->err();
  }

  void SetCell(const File& f, const std::string& value, int64_t stamp = kStamp) {
    gateway_.SetCell("res", f.row, "f:" + f.qualifier, value, stamp);
  }

  // One one-shot request with these headers; the engine's answer, checked to be a success.
  std::vector<Load> OneShot(const Headers& headers) {
    LoaderInput in;
    in.serviceId = "s1";
    in.state = LoaderInput::ONCE;
    in.headers = headers;
    in.pl.push_back(TextItem("resources", "?", "3"));
    protocol::MetaDesc want = TextResult();
    want.name = "resources";
    in.expect.push_back(want);
    brask::utils::ReqData req =
        Request("AIIn", "res-" + std::to_string(++handles_), "1", in.Encode());
    req.Param["waitTime"] = "10000";  // beyond the resource wait
    ResData res;
    const grpc::Status st = p_->CallWhenFree(req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    LoaderOutput o = Output(res);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.status, LoaderOutput::ONCE);
    if (o.pl.size() != 1) {
      ADD_FAILURE() << "answer items: " << o.pl.size() << "\n" << p_->log();
      return {};
    }
    return ParseLoads(o.pl[0].data);
  }

  void Hotword(const Headers& headers) {
    LoaderInput in;
    in.headers = headers;
    ResData res;
    const grpc::Status st = p_->Call(Request("AIHotword", "hot", "", in.Encode()), &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(res.Code, 0) << res.ErrorInfo;
  }

  // Gateway calls on the cell of this file so far.
  int CallsOn(const File& f) {
    int n = 0;
    for (const auto& c : gateway_.calls()) {
      if (c.row == f.row && c.columns == std::vector<std::string>{"f:" + f.qualifier}) ++n;
    }
    return n;
  }

  std::string CallsText() {
    std::string out;
    for (const auto& c : gateway_.calls()) {
      out += c.method + " " + c.row + " " + (c.columns.empty() ? "" : c.columns[0]) + "\n";
    }
    return out;
  }

  peers::HbaseGateway gateway_;  // outlives the process
  std::unique_ptr<VemorProcess> p_;
  int handles_ = 0;
};

TEST_F(ResourceE2E, HeaderListedCellsAreReadCachedRevalidatedAndLoaded) {
  const File a{"a", "u1", "hot", true}, b{"b", "u1", "lm"};
  SetCell(a, "bytes-a");
  SetCell(b, "bytes-b");
  const Headers ab = FileHeaders({a, b});
  const std::map<std::string, std::string> both = {{EngineKey(a), "bytes-a"},
                                                   {EngineKey(b), "bytes-b"}};

  // First request: each cell is read, then its time stamp queried, each call with the file's
  // group; the engine gets both cells under the process's first ids.
  std::vector<Load> first = OneShot(ab);
  EXPECT_EQ(Ids(first), (std::set<unsigned>{1001, 1002}));
  EXPECT_EQ(Data(first), both);
  const auto calls = gateway_.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.columns.empty() ? "" : c.columns[0]);
    EXPECT_EQ(c.method, "getRowWithColumns");
    const bool on_a = c.columns == std::vector<std::string>{"f:hot"};
    const std::map<std::string, std::string> vip = {{"user.group", "vip"}}, none;
    EXPECT_EQ(c.attributes, on_a ? vip : none);
  }
  EXPECT_EQ(CallsOn(a), 2);
  EXPECT_EQ(CallsOn(b), 2);

  // Again: served from the cache, new ids.
  std::vector<Load> again = OneShot(ab);
  EXPECT_EQ(Ids(again), (std::set<unsigned>{1003, 1004}));
  EXPECT_EQ(Data(again), both);
  EXPECT_EQ(gateway_.calls().size(), 4u);

  // A missing cell is left out; the other one still loads.
  const File c{"c", "u1", "none"};
  std::vector<Load> partial = OneShot(FileHeaders({a, c}));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].id, 1005u);
  EXPECT_EQ(partial[0].data, "bytes-a");
  EXPECT_EQ(CallsOn(c), 1);
  EXPECT_TRUE(base::Eventually([&] {
    const std::string log = p_->log();
    return log.find("ResourceLoad get res fail") != std::string::npos &&
           log.find("rulk get resource fail with 30102") != std::string::npos;
  })) << p_->log();

  // Revalidation: the unchanged cell costs one time query, the newer one is read again; a later
  // revalidation of a alone shows the first one has finished. The next session gets the new
  // bytes from the cache.
  SetCell(b, "bytes-b2", kStamp + 1000);
  const std::size_t before = gateway_.calls().size();
  Hotword(ab);
  ASSERT_TRUE(base::Eventually([&] { return gateway_.calls().size() >= before + 3; }))
      << CallsText();
  Hotword(FileHeaders({a}));
  ASSERT_TRUE(base::Eventually([&] { return gateway_.calls().size() >= before + 4; }))
      << CallsText();
  EXPECT_EQ(gateway_.calls().size(), before + 4) << CallsText();
  EXPECT_EQ(CallsOn(a), 2 + 2);  // one time query per revalidation
  EXPECT_EQ(CallsOn(b), 2 + 2);  // time query and read
  std::vector<Load> fresh = OneShot(ab);
  EXPECT_EQ(Data(fresh), (std::map<std::string, std::string>{{EngineKey(a), "bytes-a"},
                                                             {EngineKey(b), "bytes-b2"}}));
  EXPECT_EQ(gateway_.calls().size(), before + 4);

  p_->Signal(SIGTERM);
  EXPECT_EQ(p_->Wait(60s), 0) << p_->out();
}

// Header values reach the gateway as data, whatever they hold.
TEST_F(ResourceE2E, HeaderValuesReachTheGatewayAsData) {
  const struct {
    const char* name;
    std::string row;
  } cases[] = {
      {"separators", "u;2:x;"},
      {"binary", "\x01\xfe\xff"},
      {"64 KiB", std::string(64 * 1024, 'r')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const File f{"x", tc.row, "q"};
    SetCell(f, std::string("value-") + tc.name);
    std::vector<Load> loads = OneShot(FileHeaders({f}));
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].data, std::string("value-") + tc.name);
    EXPECT_EQ(gateway_.calls().back().row, tc.row);
  }
}

// A stalled gateway: the session waits only LOADER_RES_TIMEOUT and answers without the resource;
// the fetch task is freed by the library's receive time-out while the gateway still stalls.
TEST_F(ResourceE2E, StalledGatewayLetsTheSessionAnswerWithoutTheResource) {
  const File d{"d", "u9", "slow"};
  SetCell(d, "bytes-d");
  gateway_.SetDelay(std::chrono::seconds(60));
  EXPECT_TRUE(OneShot(FileHeaders({d})).empty());
  // The session's wait and the fetch's own time-out are both LOADER_RES_TIMEOUT long: the session
  // ends its wait either by itself or with the fetch's time-out result, whichever comes first.
  const std::string log = p_->log();
  EXPECT_TRUE(log.find("ResourceLoad async download wait timeout") != std::string::npos ||
              log.find("ResourceLoad get res fail") != std::string::npos)
      << log;
  EXPECT_TRUE(base::Eventually([&] {
    return p_->log().find("rulk get resource fail with 30114") != std::string::npos;
  })) << p_->log();
  gateway_.SetDelay(std::chrono::milliseconds(0));
  std::vector<Load> later = OneShot(FileHeaders({d}));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].data, "bytes-d");
}

}  // namespace
}  // namespace vemor::e2e
