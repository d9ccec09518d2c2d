#include "korrin/zandle/flume_client.h"

#include "korrin/zandle/log.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {

void FlumeClient::Open() {
  // Whether the socket is already connected is a state of the socket, asked before connecting.
  if (conn_.IsOpen()) {
    infof("flume transport is opened, return true");
    return;
  }
  const auto now = LibraryClock().Now();
  if (!backoff_.Ready(now)) return;  // the caller finds the socket closed
  if (!conn_.prepared()) {
    const base::Status st = conn_.Prepare();
    if (!st.ok()) {
      backoff_.Failed(now);
      errorfCounted("flume client prepare failed with error :%v", st.text());
      return;
    }
  }
  const base::Status st = conn_.Connect();
  if (!st.ok()) {
    backoff_.Failed(now);
    errorfCounted("flume client open transport failed with error : %v", st.text());
    return;
  }
  backoff_.Succeeded();
  ClearRepeats();
}

void FlumeClient::Reset() {
  conn_.Close();
  Open();
}

void FlumeClient::ResetNow() {
  backoff_.Succeeded();
  Reset();
}

void FlumeClient::Close() { conn_.Close(); }

}  // namespace korrin::zandle
