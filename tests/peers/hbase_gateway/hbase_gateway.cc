/*
 * Serves HBase Thrift calls from tables held in memory, and can misbehave on request to exercise a
 * client. AcceptLoop starts one thread per connection; Serve on it waits for a request, reads
 * mode_ and either lets the Thrift processor call Handler or produces a stalled, slow, false or
 * broken reply itself. Handler and the test's setters and getters meet in the tables, counters and
 * records, all under mu_. Wait locks mu_ too, so it has to be called without it. FullListener is
 * separate: it offers a port on which connecting gets no answer.
 */
#include "tests/peers/hbase_gateway/hbase_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "korrin/zandle/hbase/Hbase.h"

namespace peers {

namespace ht = korrin::zandle::hbase_thrift;

// Serve makes one for each connection, and all of them work on the same gateway through g_. Calls
// from different connections are therefore serialized by mu_, except for the delay each waits
// first.
class HbaseGateway::Handler : public ht::HbaseIf {
 public:
  explicit Handler(HbaseGateway& g) : g_(g) {}

  void createTable(const ht::Text& table, const std::vector<ht::ColumnDescriptor>& cfs) override {
    // The delay comes before the lock because CurrentDelay and Wait take mu_ themselves.
    g_.Wait(g_.CurrentDelay());
    std::lock_guard lk(g_.mu_);
    if (g_.tables_.count(table)) {
      ht::AlreadyExists e;
      e.message = "table " + table + " exists";
      throw e;
    }
    Table t;
    for (const auto& cf : cfs) {
      std::string name = cf.name;
      // HBase column descriptors may name a family with a trailing colon. "cf:" is stored as "cf",
      // the form in which mutateRow looks a family up.
      if (!name.empty() && name.back() == ':') name.pop_back();
      t.families[name] = cf.maxVersions;
    }
    g_.tables_[table] = std::move(t);
  }

  // Copies up to num_versions values, the latest written first. A missing table is an IOError,
  // while a missing cell leaves out empty; a num_versions of zero or less also gives nothing.
  void getVer(std::vector<ht::TCell>& out, const ht::Text& table, const ht::Text& row,
              const ht::Text& column, int32_t num_versions,
              const std::map<ht::Text, ht::Text>& attributes) override {
    g_.Wait(g_.CurrentDelay());
    std::lock_guard lk(g_.mu_);
    g_.RecordLocked({"getVer", table, row, {column}, attributes});
    auto t = g_.tables_.find(table);
    if (t == g_.tables_.end()) Fail("table " + table + " not found");
    auto c = t->second.cells.find({row, column});
    if (c == t->second.cells.end()) return;
    for (std::size_t i = 0; i < c->second.size() && static_cast<int32_t>(i) < num_versions; ++i) {
      ht::TCell cell;
      cell.value = c->second[i].value;
      cell.timestamp = c->second[i].timestamp;
      out.push_back(cell);
    }
  }

  // Returns the latest version of each requested column that has one. Columns without a value are
  // left out, and a row with none of them gives an empty list, as does a missing table, which
  // getVer reports as an error instead.
  void getRowWithColumns(std::vector<ht::TRowResult>& out, const ht::Text& table,
                         const ht::Text& row, const std::vector<ht::Text>& columns,
                         const std::map<ht::Text, ht::Text>& attributes) override {
    g_.Wait(g_.CurrentDelay());
    std::lock_guard lk(g_.mu_);
    g_.RecordLocked({"getRowWithColumns", table, row, columns, attributes});
    // Counted before the failure check, so a failed get uses up its number too. FailGet stores
    // absolute numbers: with get_count_ at 4, FailGet(2) stores 6 and the second get from then
    // fails.
    const int n = ++g_.get_count_;
    if (auto f = g_.get_failures_.find(n); f != g_.get_failures_.end()) Fail(f->second);
    auto t = g_.tables_.find(table);
    if (t == g_.tables_.end()) return;
    ht::TRowResult result;
    result.row = row;
    for (const auto& column : columns) {
      auto c = t->second.cells.find({row, column});
      if (c == t->second.cells.end() || c->second.empty()) continue;
      ht::TCell cell;
      cell.value = c->second.front().value;
      cell.timestamp = c->second.front().timestamp;
      result.columns[column] = cell;
    }
    if (!result.columns.empty()) out.push_back(std::move(result));
  }

  void mutateRow(const ht::Text& table, const ht::Text& row,
                 const std::vector<ht::Mutation>& mutations,
                 const std::map<ht::Text, ht::Text>& attributes) override {
    g_.Wait(g_.CurrentDelay());
    std::lock_guard lk(g_.mu_);
    Call call{"mutateRow", table, row, {}, attributes};
    for (const auto& m : mutations) call.columns.push_back(m.column);
    g_.RecordLocked(call);
    const int n = ++g_.put_count_;
    // Logged before any check that can fail, so puts() also shows the attempts that were answered
    // with an error.
    for (const auto& m : mutations) {
      g_.puts_.push_back({table, row, m.column, m.value, m.isDelete, m.writeToWAL, mutations.size(),
                          attributes.size()});
    }
    if (auto f = g_.failures_.find(n); f != g_.failures_.end()) Fail(f->second);
    auto t = g_.tables_.find(table);
    if (t == g_.tables_.end()) Fail("table " + table + " not found");
    for (const auto& m : mutations) {
      const auto colon = m.column.find(':');
      // "cf:q" gives "cf". Without a colon find returns npos, and the whole column is taken as the
      // family.
      const std::string family = m.column.substr(0, colon);
      auto fam = t->second.families.find(family);
      if (fam == t->second.families.end()) Fail("column family " + family + " does not exist");
      if (m.isDelete) {
        t->second.cells.erase({row, m.column});
        continue;
      }
      auto& versions = t->second.cells[{row, m.column}];
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // The newest version goes first, which the readers rely on, so cutting the tail drops the
      // oldest: with a limit of 3, the fourth write leaves versions 4, 3 and 2.
      versions.insert(versions.begin(), Table::Version{m.value, now});
      if (static_cast<int>(versions.size()) > fam->second) versions.resize(fam->second);
    }
  }

 private:
  // IOError is declared in the HBase Thrift interface, so the processor sends it to the client as
  // a reply and the connection stays usable. Unwinding releases the caller's lock on mu_.
  [[noreturn]] static void Fail(const std::string& message) {
    ht::IOError e;
    e.message = message;
    throw e;
  }
  HbaseGateway& g_;
};

HbaseGateway::HbaseGateway(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int one = 1;
  if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("hbase gateway: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when port_ and listen_fd_ are final. A throw above thus leaves no running thread
  // behind, whose destruction would terminate the program.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// stopping_ is set first so that AcceptLoop takes the failing accept4 as the end and does not
// retry. After its join conns_ can grow no more. The connections are then shut down, not closed,
// because their Serve threads still use the descriptors, and joined without mu_, which Serve needs
// to finish.
HbaseGateway::~HbaseGateway() {
  stopping_ = true;
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void HbaseGateway::AcceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepts_;
    // Replies go out in several writes: without this, Nagle's algorithm and the client's
    // delayed acknowledgement hold every multi-segment reply for tens of milliseconds.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_fds_.push_back(fd);
    // Threads of connections that ended are joined (they need the lock no more): a client that
    // dials again and again does not pile up their stacks.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (std::find(ended_.begin(), ended_.end(), it->get_id()) == ended_.end()) {
        ++it;
        continue;
      }
      // The id has to go together with the thread: the system may give it to a later thread, which
      // would then look ended here, and the join would block on a live connection with mu_ held.
      ended_.erase(std::find(ended_.begin(), ended_.end(), it->get_id()));
      it->join();
      it = conns_.erase(it);
    }
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

namespace {

// The method name and sequence number of the request in bytes; false when it is none.
bool ReadCall(const char* bytes, std::size_t size, std::string& name, int32_t& seqid) {
  namespace tp = apache::thrift::protocol;
  // The buffer only observes the bytes and does not write to them, which makes the const_cast
  // harmless. With size 0 readMessageBegin throws and the result is false, so the reply builders
  // return nothing to send.
  auto in = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes)), static_cast<uint32_t>(size));
  tp::TMessageType type;
  try {
    tp::TBinaryProtocol(in).readMessageBegin(name, type, seqid);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The start of a reply to the request in bytes: a list of one row result whose row announces
// nearly 2 GiB (huge), or 10 bytes of which 3 follow (the rest never comes).
std::string BrokenReply(const char* bytes, std::size_t size, bool huge) {
  namespace tp = apache::thrift::protocol;
  std::string name;
  int32_t seqid = 0;
  if (!ReadCall(bytes, size, name, seqid)) return "";
  auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  tp::TBinaryProtocol p(out);
  p.writeMessageBegin(name, tp::T_REPLY, seqid);
  p.writeFieldBegin("success", tp::T_LIST, 0);
  p.writeListBegin(tp::T_STRUCT, 1);
  p.writeFieldBegin("row", tp::T_STRING, 1);
  // A string's length is written here without writeString, so that it can promise more than
  // follows. 0x7ffffff0 is 2147483632, just under the largest int32, so the client reads it as a
  // valid positive size. Struct beginnings are left out above because the binary protocol writes
  // no bytes for them.
  p.writeI32(huge ? 0x7ffffff0 : 10);
  if (!huge) {
    for (const char c : {'a', 'b', 'c'}) p.writeByte(static_cast<int8_t>(c));
  }
  return out->getBufferAsString();
}

// The start of a get's reply announcing `rows` row results, the first one's cell value (when
// value_bytes > 0) announcing value_bytes; nothing of what they announce follows.
std::string AnnouncedReply(const char* bytes, std::size_t size, int32_t rows, int32_t value_bytes) {
  namespace tp = apache::thrift::protocol;
  std::string name;
  int32_t seqid = 0;
  if (!ReadCall(bytes, size, name, seqid)) return "";
  auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  tp::TBinaryProtocol p(out);
  p.writeMessageBegin(name, tp::T_REPLY, seqid);
  p.writeFieldBegin("success", tp::T_LIST, 0);
  p.writeListBegin(tp::T_STRUCT, static_cast<uint32_t>(rows));
  if (value_bytes > 0) {
    p.writeFieldBegin("row", tp::T_STRING, 1);
    p.writeString(std::string("r"));
    p.writeFieldBegin("columns", tp::T_MAP, 2);
    p.writeMapBegin(tp::T_STRING, tp::T_STRUCT, 1);
    p.writeString(std::string("fam:qual"));
    p.writeFieldBegin("value", tp::T_STRING, 1);
    p.writeI32(value_bytes);
    p.writeByte('v');  // one byte of them, then the end
  }
  return out->getBufferAsString();
}

// A get's true reply to the request in bytes: one row whose map holds `columns` cells of other
// columns ("fam:other<i>", value "x<i>"), sent in pieces as it is made so that the gateway holds
// no more than a piece. False when the peer stopped reading.
bool SendOtherColumns(int fd, const char* bytes, std::size_t size, int32_t columns) {
  namespace tp = apache::thrift::protocol;
  std::string name;
  int32_t seqid = 0;
  if (!ReadCall(bytes, size, name, seqid)) return false;
  auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  tp::TBinaryProtocol p(out);
  auto flush = [&](bool all) {
    // Cells pile up until 64 KiB are ready, then go out in one send; the last call passes true to
    // send whatever is left.
    if (!all && out->available_read() < (64u << 10)) return true;
    const std::string piece = out->getBufferAsString();
    out->resetBuffer();
    return ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(piece.size());
  };
  p.writeMessageBegin(name, tp::T_REPLY, seqid);
  p.writeStructBegin("result");
  p.writeFieldBegin("success", tp::T_LIST, 0);
  p.writeListBegin(tp::T_STRUCT, 1);
  p.writeStructBegin("TRowResult");
  p.writeFieldBegin("row", tp::T_STRING, 1);
  p.writeString(std::string("r"));
  p.writeFieldEnd();
  p.writeFieldBegin("columns", tp::T_MAP, 2);
  // The count goes out before the entries, so the loop has to write exactly that many or the
  // client would misread what follows.
  p.writeMapBegin(tp::T_STRING, tp::T_STRUCT, static_cast<uint32_t>(columns));
  for (int32_t i = 0; i < columns; ++i) {
    p.writeString("fam:other" + std::to_string(i));
    p.writeStructBegin("TCell");
    p.writeFieldBegin("value", tp::T_STRING, 1);
    p.writeString("x" + std::to_string(i));
    p.writeFieldEnd();
    p.writeFieldBegin("timestamp", tp::T_I64, 2);
    p.writeI64(1);
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    if (!flush(false)) return false;
  }
  p.writeMapEnd();
  p.writeFieldEnd();
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeListEnd();
  p.writeFieldEnd();
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeMessageEnd();
  return flush(true);
}

}  // namespace

void HbaseGateway::Serve(int fd) {
  auto socket = std::make_shared<apache::thrift::transport::TSocket>(fd);
  auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
  auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
  ht::HbaseProcessor processor(std::make_shared<Handler>(*this));
  while (!stopping_) {
    char c;
    // Blocks until a request begins but leaves its first byte in the socket for the processor. The
    // mode is read after this, so a change made while the connection idles applies to the next
    // request.
    if (::recv(fd, &c, 1, MSG_PEEK) <= 0) break;  // closed (or shut down at stop)
    const Mode mode = mode_.load();
    if (mode == Mode::kNoRead) {
      Wait(std::chrono::hours(1));  // until the gateway ends
      break;
    }
    // Answers counts the requests it is asked about, so it must be called once per request and
    // only in normal mode.
    if (mode == Mode::kNormal && !Answers()) {
      // Held unanswered until the client closes or the gateway ends.
      pollfd p{fd, POLLRDHUP, 0};
      while (!stopping_ && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) ::poll(&p, 1, 100);
      break;
    }
    if (mode == Mode::kTrickle) {
      // The true reply, one byte at a time.
      auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
      auto out_protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(out);
      try {
        // The handler runs as usual, with its delay, records and scripted failures, but the reply
        // lands in memory. Sending 50 bytes with a pause of 20 ms then takes about a second.
        if (!processor.process(protocol, out_protocol, nullptr)) break;
      } catch (const std::exception&) {
        break;
      }
      const std::string reply = out->getBufferAsString();
      std::chrono::milliseconds every;
      {
        std::lock_guard lk(mu_);
        every = trickle_;
      }
      bool sent = true;
      for (std::size_t i = 0; i < reply.size() && sent && !stopping_; ++i) {
        sent = ::send(fd, reply.data() + i, 1, MSG_NOSIGNAL) == 1;
        Wait(every);
      }
      if (!sent) break;
      ++replies_;
      continue;
    }
    // These modes bypass the processor: the request is read raw, does not reach Handler, and so
    // appears in neither calls() nor puts() nor replies_. The reply builders need only the method
    // name and sequence number from its start. A failed recv is passed on as size 0, and the
    // connection is closed after the reply.
    if (mode != Mode::kNormal) {
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (mode == Mode::kGarbage) {
        static const char kGarbage[] = "\x7f\x01garbage that is no thrift reply";
        ::send(fd, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL);
      } else if (mode == Mode::kAnnounce) {
        int32_t rows, value;
        {
          std::lock_guard lk(mu_);
          rows = announce_rows_;
          value = announce_value_;
        }
        const std::string reply =
            AnnouncedReply(buf, got > 0 ? static_cast<std::size_t>(got) : 0, rows, value);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else if (mode == Mode::kOtherColumns) {
        int32_t columns;
        {
          std::lock_guard lk(mu_);
          columns = other_columns_;
        }
        // This reply is complete and well formed, so the connection stays open for the next
        // request, unlike in the other modes here.
        if (SendOtherColumns(fd, buf, got > 0 ? static_cast<std::size_t>(got) : 0, columns)) {
          continue;
        }
      } else if (mode == Mode::kHugeLength || mode == Mode::kCloseMidReply) {
        const std::string reply = BrokenReply(buf, got > 0 ? static_cast<std::size_t>(got) : 0,
                                              mode == Mode::kHugeLength);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      break;
    }
    try {
      if (!processor.process(protocol, protocol, nullptr)) break;
    } catch (const std::exception&) {
      break;
    }
    ++replies_;
  }
  {
    // The descriptor is taken off the list before it is closed, so the destructor cannot shut down
    // a reused number. The id in ended_ tells AcceptLoop that this thread can be joined.
    std::lock_guard lk(mu_);
    conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
    ended_.push_back(std::this_thread::get_id());
  }
  socket->close();
}

// Lets the first of every answer_one_in_ requests through: with 3, arrivals 0, 3 and 6 are
// answered and 1, 2, 4 and 5 are held. At 1 or less everything is answered and arrived_ stands
// still.
bool HbaseGateway::Answers() {
  std::lock_guard lk(mu_);
  return answer_one_in_ <= 1 || arrived_++ % answer_one_in_ == 0;
}

void HbaseGateway::SetAnswerOneIn(int n) {
  std::lock_guard lk(mu_);
  answer_one_in_ = n;
  arrived_ = 0;
}

std::chrono::milliseconds HbaseGateway::CurrentDelay() {
  std::lock_guard lk(mu_);
  return delay_;
}

// Must be called without mu_. The lock is released during the wait, so other calls go on, and a
// gateway that is already stopping returns at once.
void HbaseGateway::Wait(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lk(mu_);
  stop_cv_.wait_for(lk, d, [&] { return stopping_.load(); });
}

void HbaseGateway::CreateTable(const std::string& table, const std::string& family,
                               int max_versions) {
  std::lock_guard lk(mu_);
  tables_[table].families[family] = max_versions;
}

// nth counts from now, 1 being the next mutateRow: with put_count_ at 5, FailPut(1) stores 6. The
// counter only rises, so an entry fires once, and setting the same number again replaces the
// message.
void HbaseGateway::FailPut(int nth, std::string message) {
  std::lock_guard lk(mu_);
  failures_[put_count_ + nth] = std::move(message);
}

void HbaseGateway::SetAnnounce(int32_t rows, int32_t value_bytes) {
  std::lock_guard lk(mu_);
  announce_rows_ = rows;
  announce_value_ = value_bytes;
}

void HbaseGateway::SetOtherColumns(int32_t columns) {
  std::lock_guard lk(mu_);
  other_columns_ = columns;
}

void HbaseGateway::SetTrickle(std::chrono::milliseconds every) {
  std::lock_guard lk(mu_);
  trickle_ = every;
}

void HbaseGateway::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  delay_ = delay;
}

std::vector<HbaseGateway::Put> HbaseGateway::puts() const {
  std::lock_guard lk(mu_);
  return puts_;
}

std::vector<std::string> HbaseGateway::Versions(const std::string& table, const std::string& row,
                                                const std::string& column) const {
  std::lock_guard lk(mu_);
  auto t = tables_.find(table);
  if (t == tables_.end()) return {};
  auto c = t->second.cells.find({row, column});
  std::vector<std::string> out;
  if (c != t->second.cells.end()) {
    for (const auto& v : c->second) out.push_back(v.value);
  }
  return out;
}

void HbaseGateway::FailGet(int nth, std::string message) {
  std::lock_guard lk(mu_);
  get_failures_[get_count_ + nth] = std::move(message);
}

// Makes the table and the family as needed; emplace keeps the version limit of a family that
// exists and gives a new one 3. The value becomes the first version whatever its timestamp, since
// order follows insertion. Nothing is added to puts() or calls().
void HbaseGateway::SetCell(const std::string& table, const std::string& row,
                           const std::string& column, const std::string& value,
                           int64_t timestamp_ms) {
  std::lock_guard lk(mu_);
  Table& t = tables_[table];
  const std::string family = column.substr(0, column.find(':'));
  t.families.emplace(family, 3);
  auto& versions = t.cells[{row, column}];
  versions.insert(versions.begin(), Table::Version{value, timestamp_ms});
  if (static_cast<int>(versions.size()) > t.families[family]) versions.resize(t.families[family]);
}

std::vector<HbaseGateway::Call> HbaseGateway::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int HbaseGateway::accepts() const {
  std::lock_guard lk(mu_);
  return accepts_;
}

void HbaseGateway::RecordTo(const std::string& path) {
  std::lock_guard lk(mu_);
  record_path_ = path;
}

// The caller holds mu_, which also keeps lines of different connections apart. Columns are joined
// by commas and attributes by semicolons, as in "getVer t r cf:q a=1;b=2". The file is opened and
// closed for each call, so another process can read the line as soon as it is written.
void HbaseGateway::RecordLocked(const Call& c) {
  calls_.push_back(c);
  if (record_path_.empty()) return;
  std::string line = c.method + " " + c.table + " " + c.row + " ";
  for (std::size_t i = 0; i < c.columns.size(); ++i) line += (i ? "," : "") + c.columns[i];
  line += " ";
  bool first = true;
  for (const auto& [k, v] : c.attributes) {
    line += (first ? "" : ";") + k + "=" + v;
    first = false;
  }
  line += "\n";
  if (std::FILE* f = std::fopen(record_path_.c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// Listens but never accepts, and fills its own queue of pending connections. A client that
// connects to address_ afterwards is neither accepted nor refused, which lets a test reach a
// connect timeout.
FullListener::FullListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("FullListener: ") + std::strerror(errno));
  }
  // A backlog of 0 holds one connection, and the kernel lets one more through: three fill it.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the
    // constructor. The descriptors are kept open until the destructor so that the queue stays
    // full.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
    fillers_.push_back(c);
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

FullListener::~FullListener() {
  for (const int c : fillers_) ::close(c);
  ::close(fd_);
}

}  // namespace peers
