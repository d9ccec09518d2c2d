#pragma once
// brask/server/records.h: the handler-record constructors for code built on the server.
// NewReq, NewRes and NewData are those of brask/utils; NewReqEx wraps a received request.
// Thread-safety: none (records belong to the task of their call). Nothing blocks.
#include "brask/utils/handler.h"

namespace brask::server {

using brask::utils::NewData;
using brask::utils::NewReq;
using brask::utils::NewRes;

// Gives the received message an empty session when it has none and returns a Req that refers
// to it (not a copy); the message must outlive the record. Its parameters stay as they came.
inline brask::utils::Req NewReqEx(brask::utils::ReqData* received) {
  if (received != nullptr && !received->S) received->S.emplace();
  return brask::utils::Req::Borrow(received);
}

}  // namespace brask::server
