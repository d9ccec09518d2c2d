#pragma once
// Result codes of the configuration-centre SDK. Besides these, results may be HTTP status codes,
// ZooKeeper results (negative) or system error numbers, passed through.
namespace tarvel {

inline constexpr int kTarvelNoLocalCopy = 1;        // no client and no readable local dump
inline constexpr int kTarvelNoOutBuffer = 10001;    // a writer without output buffer or size
inline constexpr int kTarvelNotStarted = 10002;     // SDK not started, null handle, no client
inline constexpr int kTarvelNoDumpFile = 10003;     // no local dump file
inline constexpr int kTarvelAlreadyInit = 10005;    // service initialised already
inline constexpr int kTarvelNoWatchPath = 10006;    // data or child event without a path
inline constexpr int kTarvelBadArgument = 10007;    // missing argument, bad options line
inline constexpr int kTarvelBadData = 10008;        // MD5 mismatch, bad dump, no status line
inline constexpr int kTarvelBufferSmall = 10009;    // the size now holds what is needed
inline constexpr int kTarvelInvalidAnswer = 10010;  // invalid centre answer or config data
inline constexpr int kTarvelSocketFail = 11000;
inline constexpr int kTarvelHostUnknown = 11001;
inline constexpr int kTarvelConnectFail = 11002;
inline constexpr int kTarvelRecvFail = 11004;

// Grow-and-retry loops (a buffer that was too small) give up after this many rounds.
inline constexpr int kTarvelGrowRounds = 3;

// The result of steps that all run whatever the earlier ones gave: the first failure (the first
// non-zero result kept), or 0 when every step succeeded.
class FirstError {
 public:
  void Keep(int err) {
    if (first_ == 0) first_ = err;
  }
  int result() const { return first_; }

 private:
  int first_ = 0;
};

}  // namespace tarvel
