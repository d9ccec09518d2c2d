#include "vemor/storage/rabbit.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "base/backoff.h"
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
  bool alive = true;       // false once the socket failed or the broker closed the connection
  bool channel = false;    // channel kChannel is open, in confirm mode
  uint64_t published = 0;  // messages published on the channel (the last delivery tag)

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

  // Publishes body and waits, until deadline (real clock), for the broker's confirmation. A
  // connection whose state is no longer known (a time-out, a socket error) is marked dead.
  std::string Publish(const std::string& queue, const std::string& body,
                      base::Clock::time_point deadline) {
    if (std::string why = Drain(); !why.empty()) return why;
    amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
    const int rc = amqp_basic_publish(st, kChannel, amqp_empty_bytes,
                                      amqp_cstring_bytes(queue.c_str()), /*mandatory=*/0,
                                      /*immediate=*/0, nullptr, b);
    if (rc != AMQP_STATUS_OK) {
      alive = false;
      return amqp_error_string2(rc);
    }
    const uint64_t tag = ++published;
    base::Clock& real = base::Clock::Real();
    for (;;) {
      const auto now = real.Now();
      if (now >= deadline) {
        alive = false;  // the answer may still come: this connection is done with
        return "rabbitmq publish not confirmed in time";
      }
      timeval tv = ToTimeval(
          std::max(std::chrono::milliseconds(1),
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
      amqp_frame_t frame;
      const int w = amqp_simple_wait_frame_noblock(st, &frame, &tv);
      if (w == AMQP_STATUS_TIMEOUT) continue;
      if (w != AMQP_STATUS_OK) {
        alive = false;
        return amqp_error_string2(w);
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      const amqp_method_number_t id = frame.payload.method.id;
      if (id == AMQP_BASIC_ACK_METHOD || id == AMQP_BASIC_NACK_METHOD) {
        uint64_t got;
        bool multiple;
        if (id == AMQP_BASIC_ACK_METHOD) {
          auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
          got = m->delivery_tag;
          multiple = m->multiple != 0;
        } else {
          auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
          got = m->delivery_tag;
          multiple = m->multiple != 0;
        }
        if (got != tag && !(multiple && got > tag)) continue;  // an earlier message's
        amqp_maybe_release_buffers(st);
        if (id == AMQP_BASIC_NACK_METHOD) return "rabbitmq publish refused by the broker";
        return std::string();
      }
      if (id == AMQP_CONNECTION_CLOSE_METHOD || id == AMQP_CHANNEL_CLOSE_METHOD) {
        const bool whole = id == AMQP_CONNECTION_CLOSE_METHOD;
        uint16_t code;
        amqp_bytes_t text;
        if (whole) {
          auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
          code = m->reply_code;
          text = m->reply_text;
        } else {
          auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
          code = m->reply_code;
          text = m->reply_text;
        }
        std::string why =
            "Exception (" + std::to_string(code) + ") Reason: \"" + Bytes(text) + "\"";
        if (whole) {
          amqp_connection_close_ok_t ok{};
          (void)amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          alive = false;
        } else {
          amqp_channel_close_ok_t ok{};
          (void)amqp_send_method(st, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        }
        channel = false;
        return why;
      }
    }
  }
};

Publisher::Publisher() : Publisher(Options{}) {}
Publisher::Publisher(Options options) : options_(options) {}
Publisher::~Publisher() { Fini(); }

void Publisher::LogError(const char* msg, const std::string& err) {
  failing_ = true;
  const int64_t left = lines_.Admit(msg, clock().Now());
  if (left < 0 || !log_) return;  // counted; the next line of its kind carries the count
  if (left > 0) {
    log_->Errorw(msg, {{"err", err}, {"url", host_}, {"left out", left}});
  } else {
    log_->Errorw(msg, {{"err", err}, {"url", host_}});
  }
}

namespace {

base::Status OpenChannel(amqp_connection_state_t st) {
  amqp_channel_open(st, kChannel);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(st);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Status(ReplyText(r));
  amqp_confirm_select(st, kChannel);
  r = amqp_get_rpc_reply(st);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Status(ReplyText(r));
  return base::Status();
}

}  // namespace

base::Status Publisher::Dial(std::unique_ptr<Conn>& out, std::string& failed_step) {
  failed_step = "dial";
  std::string url;
  {
    std::lock_guard lk(mu_);
    url = url_;
  }
  std::vector<char> buf(url.begin(), url.end());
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
  struct Shown {  // Fini can cut the login and channel waits short through the socket
    Publisher* p;
    Shown(Publisher* p, int fd) : p(p) {
      std::lock_guard lk(p->mu_);
      p->dial_fd_ = fd;
    }
    ~Shown() {
      std::lock_guard lk(p->mu_);
      p->dial_fd_ = -1;
    }
  } shown(this, amqp_get_sockfd(c->st));
  amqp_set_handshake_timeout(c->st, &tv);
  amqp_set_rpc_timeout(c->st, &tv);
  const char* vhost = (info.vhost && info.vhost[0]) ? info.vhost : "/";
  amqp_rpc_reply_t r = amqp_login(c->st, vhost, 0, 131072, options_.heartbeat_s,
                                  AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    c->alive = false;  // the broker closed it, or it never answered: nothing to close politely
    return base::Status(ReplyText(r));
  }
  failed_step = "channel";
  if (base::Status st = OpenChannel(c->st); !st.ok()) {
    c->alive = false;  // a close would be one more wait on a broker that just failed us
    return st;
  }
  c->channel = true;
  failed_step.clear();
  out = std::move(c);
  return base::Status();
}

base::Status Publisher::Init(const std::string& host, const std::string& usr,
                             const std::string& pass, const std::string& queue,
                             std::shared_ptr<brask::utils::Logger> log) {
  Fini();
  if (host.empty()) return base::Status();
  {
    std::lock_guard lk(mu_);
    log_ = std::move(log);
    queue_ = queue;
    host_ = host;
    url_ = RabUrl(host, usr, pass);
  }
  std::unique_ptr<Conn> c;
  std::string step;
  if (base::Status st = Dial(c, step); !st.ok()) {
    std::lock_guard lk(mu_);
    LogError(step == "channel" ? "rabbitmq init Channel fail" : "rabbitmq init Dial fail",
             st.text());
    return st;
  }
  amqp_queue_declare(c->st, kChannel, amqp_cstring_bytes(queue.c_str()), /*passive=*/0,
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
    std::lock_guard lk(mu_);
    LogError("rabbitmq init QueueDeclare fail", st.text());
    return st;
  }
  {
    std::lock_guard lk(mu_);
    conn_ = std::move(c);
    on_ = true;
    want_dial_ = false;
  }
  background_ = std::jthread([this](std::stop_token st) { Background(st); });
  return base::Status();
}

// Dials again after a failure (with the back-off), answers heartbeats of an idle connection and
// cuts a lent connection whose use ran past its deadline.
void Publisher::Background(std::stop_token st) {
  base::Clock& real = base::Clock::Real();
  base::Backoff backoff(options_.dial_backoff, options_.dial_backoff_max);
  base::Clock::time_point dial_at{};
  base::Clock::time_point keep_at = real.Now() + options_.keepalive;
  std::unique_lock lk(mu_);
  while (!st.stop_requested() && on_) {
    auto now = real.Now();
    if (lent_ && lent_fd_ >= 0 && now >= lent_deadline_) {
      ::shutdown(lent_fd_, SHUT_RDWR);  // a send that a full socket holds fails now
      lent_fd_ = -1;
    }
    if (want_dial_ && !conn_ && !lent_ && now >= dial_at) {
      lk.unlock();
      std::unique_ptr<Conn> c;
      std::string step;
      const base::Status s = Dial(c, step);
      lk.lock();
      if (!on_ || st.stop_requested()) break;
      if (s.ok()) {
        conn_ = std::move(c);
        want_dial_ = false;
        backoff.Succeeded();
        cv_.notify_all();
      } else {
        dial_at = real.Now() + backoff.Failed(real.Now());
        LogError(step == "channel" ? "rabbitmq recon Channel fail" : "rabbitmq recon Dial fail",
                 s.text());
      }
      continue;
    }
    if (now >= keep_at) {
      keep_at = now + options_.keepalive;
      if (conn_ && !lent_) {
        std::unique_ptr<Conn> c = std::move(conn_);
        lent_ = true;
        lent_fd_ = amqp_get_sockfd(c->st);
        lent_deadline_ = now + options_.io_timeout;
        lk.unlock();
        const std::string why = c->Drain();
        lk.lock();
        lent_ = false;
        lent_fd_ = -1;
        if (why.empty()) {
          conn_ = std::move(c);
        } else {
          c->alive = false;  // closed by the broker or failed: no polite close
          want_dial_ = true;
        }
        cv_.notify_all();
        continue;
      }
    }
    auto wake = keep_at;
    if (lent_) wake = std::min(wake, lent_deadline_);
    if (want_dial_ && !conn_ && !lent_) wake = std::min(wake, dial_at);
    const std::uint64_t seen = changes_;  // a publish, a lend or the stop moves it
    cv_.wait_until(lk, st, wake, [&] { return changes_ != seen; });
  }
}

base::Status Publisher::Attempt(const std::string& body) {
  base::Clock& real = base::Clock::Real();
  const auto deadline = real.Now() + options_.io_timeout;
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return !lent_ || !on_; })) {
    if (lent_fd_ >= 0 && real.Now() >= lent_deadline_) {
      ::shutdown(lent_fd_, SHUT_RDWR);
      lent_fd_ = -1;
    }
    return base::Status("rabbitmq channel busy for longer than " +
                        std::to_string(options_.io_timeout.count()) + " ms");
  }
  if (!on_) return base::Status("rabbitmq publisher stopped");
  if (!conn_) {
    want_dial_ = true;
    Changed();
    return base::Status("channel/connection is not open");
  }
  std::unique_ptr<Conn> c = std::move(conn_);
  lent_ = true;
  lent_fd_ = amqp_get_sockfd(c->st);
  lent_deadline_ = deadline;
  Changed();  // the background watches the deadline
  const std::string queue = queue_;
  lk.unlock();
  const std::string why = c->Publish(queue, body, deadline);
  lk.lock();
  lent_ = false;
  lent_fd_ = -1;
  if (c->alive && c->channel) {
    conn_ = std::move(c);
  } else {
    c->alive = false;  // no polite close on a connection that just failed
    want_dial_ = true;
  }
  Changed();
  return why.empty() ? base::Status() : base::Status(why);
}

base::Status Publisher::Publish(const std::string& body, int retry) {
  base::Status last;
  bool tried = false;
  for (int left = std::max(retry, 0); left >= 0; --left) {
    {
      std::lock_guard lk(mu_);
      if (!on_) return tried ? last : base::Status();
    }
    last = Attempt(body);
    tried = true;
    std::unique_lock lk(mu_);
    if (last.ok()) {
      if (failing_.exchange(false)) {
        for (const auto& [kind, count] : lines_.Clear()) {
          if (log_)
            log_->Warnw("rabbitmq failures left out",
                        {{"kind", kind}, {"left out", count}, {"url", host_}});
        }
      }
      return last;
    }
    LogError("rabbitmq publish fail", last.text());
    // The next attempt waits a little (without the lock), so that a broker that is coming
    // back gets the time to; Fini ends the wait.
    if (left > 0) cv_.wait_for(lk, options_.retry_pause, [this] { return !on_; });
  }
  return last;
}

void Publisher::Fini() {
  std::unique_ptr<Conn> c;
  {
    std::unique_lock lk(mu_);
    on_ = false;
    Changed();
    // A publish in flight gets close_bound to finish; then its socket is shut down.
    if (!cv_.wait_for(lk, options_.close_bound, [&] { return !lent_; })) {
      if (lent_fd_ >= 0) ::shutdown(lent_fd_, SHUT_RDWR);
      lent_fd_ = -1;
      cv_.wait_for(lk, options_.io_timeout, [&] { return !lent_; });
    }
    if (dial_fd_ >= 0) ::shutdown(dial_fd_, SHUT_RDWR);  // a login or channel wait ends now
    c = std::move(conn_);
  }
  if (background_.joinable()) {
    background_.request_stop();
    background_.join();
  }
  if (c && c->alive) {  // the polite close waits at most close_bound per step
    timeval tv = ToTimeval(options_.close_bound);
    amqp_set_rpc_timeout(c->st, &tv);
  }
  c.reset();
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
