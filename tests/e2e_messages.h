#pragma once
// Request and engine-message builders shared by the end-to-end tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brask/utils/messages.h"
#include "vemor/protocol/v2.h"

namespace vemor::e2e {

// A "call" with the session handle, "SeqNo" (none when empty), "version" (none for "-") and the
// engine message as the data of the first item.
inline brask::utils::ReqData Request(const std::string& op, const std::string& handle,
                                     const std::string& seq, const std::string& bytes,
                                     const std::string& version = "v2") {
  brask::utils::ReqData r;
  r.Op = op;
  r.S.emplace();
  r.S->H = handle;
  if (!seq.empty()) r.Param["SeqNo"] = seq;
  if (version != "-") r.Param["version"] = version;
  auto d = std::make_shared<brask::utils::DataMeta>();
  d->Data = bytes;
  r.Data.push_back(d);
  return r;
}

// One utf8 text item with the given frame status.
inline protocol::Payload TextItem(const std::string& name, const std::string& text,
                                  const std::string& status) {
  protocol::Payload p;
  p.meta.emplace();
  p.meta->name = name;
  p.meta->dataType = protocol::MetaDesc::TEXT;
  p.meta->attribute["status"] = status;
  p.meta->attribute["encoding"] = "utf8";
  p.data = text;
  return p;
}

// The expected output every test asks for: utf8 text named "result".
inline protocol::MetaDesc TextResult() {
  protocol::MetaDesc want;
  want.name = "result";
  want.dataType = protocol::MetaDesc::TEXT;
  want.attribute["encoding"] = "utf8";
  return want;
}

// The engine message of a response (v2).
inline protocol::LoaderOutput Output(const brask::utils::ResData& res) {
  protocol::LoaderOutput out;
  if (!res.Data.empty() && res.Data[0]) {
    EXPECT_TRUE(out.Decode(res.Data[0]->Data).ok());
  }
  return out;
}

}  // namespace vemor::e2e
