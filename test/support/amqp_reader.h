#pragma once
// Reads what reached the test broker: one connection of rabbitmq-c as guest, basic.get one
// message at a time. Test use only: failures are reported through gtest.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include "base/eventually.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

namespace vemor::storage::testing {

// The AMQP port of the run's broker (fixture rabbitmq_broker), 0 when unknown.
inline int BrokerPort() {
  const char* dir = std::getenv("VEMOR_RABBITMQ_DIR");
  if (!dir) return 0;
  std::ifstream f(std::string(dir) + "/port");
  int port = 0;
  f >> port;
  return port;
}

struct Message {
  std::string body;
  std::string exchange;
  std::string routing_key;
  amqp_flags_t property_flags = 0;  // 0: the message carries no properties at all
};

class AmqpReader {
 public:
  explicit AmqpReader(int port) {
    st_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(st_);
    ok_ = s && amqp_socket_open(s, "127.0.0.1", port) == AMQP_STATUS_OK &&
          amqp_login(st_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL &&
          amqp_channel_open(st_, 1) && amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL;
    EXPECT_TRUE(ok_) << "cannot reach the test broker on port " << port;
  }
  ~AmqpReader() {
    if (ok_) {
      amqp_channel_close(st_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(st_);
  }
  bool ok() const { return ok_; }

  // Declares `queue` with the given flags; false when the broker refuses them (an existing queue
  // declared with other flags). The channel is reopened after a refusal.
  bool Declare(const std::string& queue, bool durable, bool exclusive, bool auto_delete) {
    amqp_queue_declare(st_, 1, amqp_cstring_bytes(queue.c_str()), 0, durable, exclusive,
                       auto_delete, amqp_empty_table);
    if (amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL) return true;
    amqp_channel_close_ok_t ok{};
    amqp_send_method(st_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    amqp_channel_open(st_, 1);
    (void)amqp_get_rpc_reply(st_);
    return false;
  }
  void Delete(const std::string& queue) {
    amqp_queue_delete(st_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    (void)amqp_get_rpc_reply(st_);
  }
  // The next message of `queue`, waiting for it to arrive (publishing is asynchronous); none
  // when the queue stays empty for `limit`.
  std::optional<Message> Next(const std::string& queue,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<Message> m;
    (void)base::Eventually([&] { return (m = Get(queue)).has_value(); }, limit);
    return m;
  }
  // The next message of `queue`, none when it is empty.
  std::optional<Message> Get(const std::string& queue) {
    amqp_rpc_reply_t r = amqp_basic_get(st_, 1, amqp_cstring_bytes(queue.c_str()), /*no_ack=*/1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      ADD_FAILURE() << "basic.get failed";
      return std::nullopt;
    }
    if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    Message m;
    m.exchange.assign(static_cast<char*>(ok->exchange.bytes), ok->exchange.len);
    m.routing_key.assign(static_cast<char*>(ok->routing_key.bytes), ok->routing_key.len);
    amqp_message_t msg;
    if (amqp_read_message(st_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) {
      ADD_FAILURE() << "reading the message failed";
      return std::nullopt;
    }
    m.body.assign(static_cast<char*>(msg.body.bytes), msg.body.len);
    m.property_flags = msg.properties._flags;
    amqp_destroy_message(&msg);
    return m;
  }

 private:
  amqp_connection_state_t st_ = nullptr;
  bool ok_ = false;
};

}  // namespace vemor::storage::testing
