// vemor_call: sends one request to a running vemor and prints the answer. A small client for
// trying the service by hand (the README's first request).
//
//   vemor_call [-addr 127.0.0.1:5090] [-op AIIn] [-seq 1] [-handle H] [-version v2]
//              [-state once|stream] [-status 0..3] [-text TEXT] [-param k=v ...] [-wait MS]
//              [-sync N] [-header k=v ...]
//
// "-op ping" sends a bare ping. For the other operations a v2 engine message with one text item
// (stream "text", the given status, frame order -sync) and the expected output "result" is sent;
// "-version v1" sends the same as a v1 message. "-header" adds a header of the v2 message (personal
// resources are named there: "res.ovrin.files" and "res.ovrin.<file>.table" ...). The answer is
// printed as the response code and error text, the session handle and the engine message in its
// text form. Exit status 0 when the call went through, 1 otherwise; without arguments or with a bad
// one the flags are listed and the exit status is 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "brask/utils/rpc.h"
#include "vemor/protocol/v1.h"
#include "vemor/protocol/v2.h"

namespace {

using namespace vemor::protocol;

int Usage() {
  std::fprintf(stderr,
               "usage: vemor_call [flags]\n"
               "  -addr host:port      the service (127.0.0.1:5090)\n"
               "  -op OP               operation: ping, AIIn, AIOut, AIExcp, ... (AIIn)\n"
               "  -seq N               SeqNo of the request (1)\n"
               "  -handle H            session handle (none: the service makes one)\n"
               "  -version v1|v2       engine message version (v2)\n"
               "  -state once|stream   kind of session (once)\n"
               "  -status 0..3         status of the text item (3 once, 0 stream)\n"
               "  -text TEXT           the text item (hello)\n"
               "  -param k=v           an engine parameter; repeatable\n"
               "  -wait MS             waitTime of the request\n"
               "  -sync N              frame order of the item (0)\n"
               "  -header k=v          a header of the v2 message; repeatable\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:5090", op = "AIIn", seq = "1", handle, version = "v2";
  std::string state = "once", status, text = "hello", wait, sync = "0";
  std::vector<std::pair<std::string, std::string>> params, headers;
  if (argc < 2) return Usage();  // nothing asked: the flags, not a default request
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "-addr")
      addr = v;
    else if (a == "-op")
      op = v;
    else if (a == "-seq")
      seq = v;
    else if (a == "-handle")
      handle = v;
    else if (a == "-version")
      version = v;
    else if (a == "-state")
      state = v;
    else if (a == "-status")
      status = v;
    else if (a == "-text")
      text = v;
    else if (a == "-wait")
      wait = v;
    else if (a == "-sync")
      sync = v;
    else if (a == "-param" || a == "-header") {
      std::size_t eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      (a == "-param" ? params : headers).emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      return Usage();
    }
  }
  const bool once = state == "once";
  if (status.empty()) status = once ? "3" : "0";

  brask::utils::ReqData req;
  req.Op = op;
  req.S.emplace();
  req.S->H = handle;
  if (op != "ping") {
    if (!seq.empty()) req.Param["SeqNo"] = seq;
    req.Param["version"] = version;
    if (!wait.empty()) req.Param["waitTime"] = wait;
    std::string bytes;
    if (version == "v1") {
      EngInputData in;
      for (auto& [k, v] : params) in.eng_param[k] = v;
      MetaData item;
      item.data_id = "text";
      item.data_type = MetaData::TEXT;
      item.status = static_cast<MetaData::DataStatus>(std::atoi(status.c_str()));
      item.data = text;
      in.data_list.push_back(item);
      bytes = in.Encode();
    } else {
      LoaderInput in;
      in.state = once ? LoaderInput::ONCE : LoaderInput::STREAM;
      in.sync_id = std::atoi(sync.c_str());
      for (auto& [k, v] : params) in.params[k] = v;
      for (auto& [k, v] : headers) in.headers[k] = v;
      Payload p;
      p.meta.emplace();
      p.meta->name = "text";
      p.meta->dataType = MetaDesc::TEXT;
      p.meta->attribute["status"] = status;
      p.meta->attribute["encoding"] = "utf8";
      p.data = text;
      in.pl.push_back(p);
      MetaDesc want;
      want.name = "result";
      want.dataType = MetaDesc::TEXT;
      want.attribute["encoding"] = "utf8";
      in.expect.push_back(want);
      bytes = in.Encode();
    }
    auto d = std::make_shared<brask::utils::DataMeta>();
    d->Data = bytes;
    req.Data.push_back(d);
  }

  auto stub = brask::utils::NewBraskCallClient(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  brask::utils::ResData res;
  grpc::Status st = stub->Call(&ctx, req, &res);
  if (!st.ok()) {
    std::printf("call failed: %s\n", st.error_message().c_str());
    return 1;
  }
  std::printf("code: %d\nerror: %s\nhandle: %s\n", res.Code, res.ErrorInfo.c_str(),
              res.S ? res.S->H.c_str() : "");
  for (const auto& d : res.Data) {
    if (!d) continue;
    if (version == "v1") {
      EngOutputData out;
      if (out.Decode(d->Data).ok()) std::printf("engine: %s\n", out.String().c_str());
    } else {
      LoaderOutput out;
      if (out.Decode(d->Data).ok()) std::printf("engine: %s\n", out.String().c_str());
    }
  }
  return 0;
}
