#include "korrin/zandle/flume_client.h"

#include "korrin/zandle/log.h"

namespace korrin::zandle {

void FlumeClient::Open() {
  if (!conn_.prepared()) {
    const base::Status st = conn_.Prepare();
    if (!st.ok()) {
      errorf("flume client prepare failed with error :%v", st.text());
      return;
    }
  }
  // Whether the socket is already connected is a state of the socket, asked before connecting.
  if (conn_.IsOpen()) {
    infof("flume transport is opened, return true");
    return;
  }
  const base::Status st = conn_.Connect();
  if (!st.ok()) errorf("flume client open transport failed with error : %v", st.text());
}

void FlumeClient::Reset() {
  conn_.Close();
  Open();
}

void FlumeClient::Close() { conn_.Close(); }

}  // namespace korrin::zandle
