#pragma once
// Byte streams under the binary protocol: a TCP socket with one time-out for connect, read and
// write, a buffered transport over another transport, and an in-memory transport for tests and
// for decoding given bytes. None is thread-safe: one caller at a time, as the client is used.
// Reads and writes block on the socket for at most its time-out (0: no limit).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "calc/internal/rmq_adapter/error.h"

namespace calc::rmq_adapter {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool IsOpen() const = 0;
  virtual Error Open() = 0;
  virtual Error Close() = 0;
  // Reads between 1 and len bytes into buf and sets *got; end of stream is a transport error
  // of type kTransportEndOfFile.
  virtual Error Read(uint8_t* buf, std::size_t len, std::size_t* got) = 0;
  virtual Error Write(const uint8_t* buf, std::size_t len) = 0;
  virtual Error Flush() = 0;
  // How many bytes can still be read, where the transport knows it; the maximum for a stream.
  virtual uint64_t RemainingBytes() const { return std::numeric_limits<uint64_t>::max(); }

  // Exactly len bytes, or an error.
  Error ReadAll(uint8_t* buf, std::size_t len);
};

// A TCP client socket to host:port. Open resolves the address and connects; the time-out
// bounds the connect and every read and write.
class Socket final : public Transport {
 public:
  Socket(std::string host, std::string port, std::chrono::milliseconds timeout);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool IsOpen() const override { return fd_ >= 0; }
  Error Open() override;
  Error Close() override;  // no-op when not open
  Error Read(uint8_t* buf, std::size_t len, std::size_t* got) override;
  Error Write(const uint8_t* buf, std::size_t len) override;
  Error Flush() override { return {}; }

 private:
  const std::string host_;
  const std::string port_;
  const std::chrono::milliseconds timeout_;
  int fd_ = -1;
};

// Buffers reads and writes over inner (not owned; it outlives this transport). Writes are kept
// until Flush, so that a call smaller than the buffer leaves in one write; a write that would
// overflow the buffer first sends what is buffered.
class BufferedTransport final : public Transport {
 public:
  BufferedTransport(Transport& inner, std::size_t buffer_size);

  bool IsOpen() const override { return inner_.IsOpen(); }
  Error Open() override { return inner_.Open(); }
  Error Close() override { return inner_.Close(); }
  Error Read(uint8_t* buf, std::size_t len, std::size_t* got) override;
  Error Write(const uint8_t* buf, std::size_t len) override;
  Error Flush() override;
  uint64_t RemainingBytes() const override;

 private:
  Transport& inner_;
  const std::size_t size_;
  std::vector<uint8_t> rbuf_;  // rbuf_[rpos_, rend_) is read but not yet taken
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::vector<uint8_t> wbuf_;  // written, not yet sent
};

// Reads from the given bytes and collects what is written. Always open.
class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::string input = {}) : input_(std::move(input)) {}

  bool IsOpen() const override { return true; }
  Error Open() override { return {}; }
  Error Close() override { return {}; }
  Error Read(uint8_t* buf, std::size_t len, std::size_t* got) override;
  Error Write(const uint8_t* buf, std::size_t len) override;
  Error Flush() override { return {}; }
  uint64_t RemainingBytes() const override { return input_.size() - pos_; }

  const std::string& output() const { return output_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::string output_;
};

}  // namespace calc::rmq_adapter
