#include "vemor/storage/rabbit.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "brask/utils/logger.h"

namespace vemor::storage {
namespace {

constexpr amqp_channel_t kChannel = 1;

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string Bytes(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The text of a failed RPC, in the form "Exception (code) Reason: \"text\"" for the broker's own.
std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return std::string();
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" +
               Bytes(m->reply_text) + "\"";
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" +
               Bytes(m->reply_text) + "\"";
      }
      return "unexpected server method " + std::to_string(r.reply.id);
  }
  return "unknown RPC reply";
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string RabUrl(const std::string& host, const std::string& usr, const std::string& pass) {
  const size_t at = host.find("://");
  if (at == std::string::npos) return host;
  return host.substr(0, at + 3) + PercentEncode(usr) + ":" + PercentEncode(pass) + "@" +
         host.substr(at + 3);
}

// One AMQP connection with (when `channel` is set) channel kChannel open on it.
struct Publisher::Conn {
  amqp_connection_state_t st = nullptr;
  bool alive = true;     // false once the socket failed or the broker closed the connection
  bool channel = false;  // channel kChannel is open

  ~Conn() {
    if (!st) return;
    if (alive) {
      if (channel) (void)amqp_channel_close(st, kChannel, AMQP_REPLY_SUCCESS);
      (void)amqp_connection_close(st, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(st);
  }

  // Reads what the broker sent meanwhile (without waiting), answering its heartbeats; a closed
  // connection or channel is noted. Returns the reason when the channel is no longer usable.
  std::string Drain() {
    if (!alive) return "connection is not open";
    for (;;) {
      amqp_frame_t frame;
      timeval tv{0, 0};  // nothing waits: only what has arrived is read
      const int rc = amqp_simple_wait_frame_noblock(st, &frame, &tv);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) {
        alive = false;
        return amqp_error_string2(rc);
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      const amqp_method_number_t id = frame.payload.method.id;
      if (id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        std::string why = "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" +
                          Bytes(m->reply_text) + "\"";
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        alive = false;
        channel = false;
        return why;
      }
      if (id == AMQP_CHANNEL_CLOSE_METHOD && frame.channel == kChannel) {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        std::string why = "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" +
                          Bytes(m->reply_text) + "\"";
        amqp_channel_close_ok_t ok{};
        (void)amqp_send_method(st, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel = false;
        return why;
      }
    }
    amqp_maybe_release_buffers(st);
    return channel ? std::string() : "channel/connection is not open";
  }
};

Publisher::Publisher() : Publisher(Options{}) {}
Publisher::Publisher(Options options) : options_(options) {}
Publisher::~Publisher() { Fini(); }

bool Publisher::on() const {
  std::lock_guard lk(mu_);
  return on_;
}

void Publisher::LogError(const char* msg, const std::string& err) {
  failing_ = true;
  base::Clock& clock = options_.clock ? *options_.clock : base::Clock::Real();
  const int64_t left = lines_.Admit(msg, clock.Now());
  if (left < 0 || !log_) return;  // counted; the next line of its kind carries the count
  if (left > 0) {
    log_->Errorw(msg, {{"err", err}, {"url", host_}, {"left out", left}});
  } else {
    log_->Errorw(msg, {{"err", err}, {"url", host_}});
  }
}

base::Status Publisher::Dial(std::unique_ptr<Conn>& out) const {
  std::vector<char> buf(url_.begin(), url_.end());
  buf.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (int rc = amqp_parse_url(buf.data(), &info); rc != AMQP_STATUS_OK) {
    return base::Status(std::string("invalid AMQP URL: ") + amqp_error_string2(rc));
  }
  auto c = std::make_unique<Conn>();
  c->st = amqp_new_connection();
  if (!c->st) return base::Status("cannot make an AMQP connection");
  amqp_socket_t* sock = nullptr;
  if (info.ssl) {
    sock = amqp_ssl_socket_new(c->st);
    if (sock) {
      amqp_ssl_socket_set_verify_peer(sock, 1);
      amqp_ssl_socket_set_verify_hostname(sock, 1);
    }
  } else {
    sock = amqp_tcp_socket_new(c->st);
  }
  if (!sock) return base::Status("cannot make an AMQP socket");
  timeval tv = ToTimeval(options_.io_timeout);
  if (int rc = amqp_socket_open_noblock(sock, info.host, info.port, &tv); rc != AMQP_STATUS_OK) {
    c->alive = false;
    return base::Status(std::string("dial tcp ") + info.host + ":" + std::to_string(info.port) +
                        ": " + amqp_error_string2(rc));
  }
  amqp_set_handshake_timeout(c->st, &tv);
  amqp_set_rpc_timeout(c->st, &tv);
  const char* vhost = (info.vhost && info.vhost[0]) ? info.vhost : "/";
  amqp_rpc_reply_t r = amqp_login(c->st, vhost, 0, 131072, options_.heartbeat_s,
                                  AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    c->alive = false;  // the broker closed it, or it never answered: nothing to close politely
    return base::Status(ReplyText(r));
  }
  out = std::move(c);
  return base::Status();
}

namespace {

base::Status OpenChannel(amqp_connection_state_t st) {
  amqp_channel_open(st, kChannel);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(st);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Status(ReplyText(r));
  return base::Status();
}

}  // namespace

base::Status Publisher::Init(const std::string& host, const std::string& usr,
                             const std::string& pass, const std::string& queue,
                             std::shared_ptr<brask::utils::Logger> log) {
  Fini();
  if (host.empty()) return base::Status();
  std::unique_lock lk(mu_);
  log_ = std::move(log);
  queue_ = queue;
  host_ = host;
  url_ = RabUrl(host, usr, pass);
  std::unique_ptr<Conn> c;
  if (base::Status st = Dial(c); !st.ok()) {
    LogError("rabbitmq init Dial fail", st.text());
    return st;
  }
  if (base::Status st = OpenChannel(c->st); !st.ok()) {
    c->alive = false;
    LogError("rabbitmq init Channel fail", st.text());
    return st;
  }
  c->channel = true;
  amqp_queue_declare(c->st, kChannel, amqp_cstring_bytes(queue_.c_str()), /*passive=*/0,
                     /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/0, amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(c->st);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    base::Status st(ReplyText(r));
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};  // the broker closed the channel: confirm, then close politely
      (void)amqp_send_method(c->st, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      c->channel = false;
    } else {
      c->alive = false;
    }
    LogError("rabbitmq init QueueDeclare fail", st.text());
    return st;
  }
  conn_ = std::move(c);
  on_ = true;
  lk.unlock();
  keeper_ = std::jthread([this](std::stop_token st) { KeepAlive(st); });
  return base::Status();
}

void Publisher::KeepAlive(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    cv_.wait_for(lk, st, options_.keepalive, [] { return false; });
    if (st.stop_requested()) break;
    if (conn_ && conn_->alive) (void)conn_->Drain();
  }
}

void Publisher::Recon() {
  std::unique_ptr<Conn> c;
  if (base::Status st = Dial(c); !st.ok()) {
    LogError("rabbitmq recon Dial fail", st.text());
    return;
  }
  if (base::Status st = OpenChannel(c->st); !st.ok()) {
    LogError("rabbitmq recon Channel fail", st.text());
  } else {
    c->channel = true;
  }
  conn_ = std::move(c);
}

base::Status Publisher::PublishOnce(const std::string& body) {
  if (!conn_) return base::Status("channel/connection is not open");
  if (std::string why = conn_->Drain(); !why.empty()) return base::Status(why);
  amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
  int rc = amqp_basic_publish(conn_->st, kChannel, amqp_empty_bytes,
                              amqp_cstring_bytes(queue_.c_str()), /*mandatory=*/0,
                              /*immediate=*/0, nullptr, b);
  if (rc != AMQP_STATUS_OK) {
    conn_->alive = false;
    return base::Status(amqp_error_string2(rc));
  }
  return base::Status();
}

base::Status Publisher::Publish(const std::string& body, int retry) {
  base::Status last;
  std::unique_lock lk(mu_);
  for (int left = std::max(retry, 0); left >= 0; --left) {
    if (!on_) return base::Status();
    last = PublishOnce(body);
    if (last.ok()) {
      if (failing_) {
        failing_ = false;
        for (const auto& [kind, left] : lines_.Clear()) {
          if (log_)
            log_->Warnw("rabbitmq failures left out",
                        {{"kind", kind}, {"left out", left}, {"url", host_}});
        }
      }
      return last;
    }
    Recon();
    LogError("rabbitmq publish fail", last.text());
    // The next attempt waits a little (without the lock), so that a broker that is coming
    // back gets the time to; Fini ends the wait.
    if (left > 0) pause_cv_.wait_for(lk, options_.retry_pause, [this] { return !on_; });
  }
  return last;
}

void Publisher::Fini() {
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  {
    std::lock_guard lk(mu_);
    on_ = false;
    conn_.reset();
  }
  pause_cv_.notify_all();
}

namespace {
// The process's publisher; created on first use and kept to process end, because session
// workers still finishing at shutdown may publish after RabFini (then nothing is sent).
Publisher& Process() {
  static Publisher* p = new Publisher();
  return *p;
}
}  // namespace

base::Status RabInit(const std::string& host, const std::string& usr, const std::string& pass,
                     const std::string& name, std::shared_ptr<brask::utils::Logger> logger) {
  return Process().Init(host, usr, pass, name, std::move(logger));
}

base::Status RabPublish(const std::string& body, int retry) {
  return Process().Publish(body, retry);
}

void RabFini() { Process().Fini(); }

}  // namespace vemor::storage
