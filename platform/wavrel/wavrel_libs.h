// Algorithms of the dispatcher served by the Debian codec libraries (libspeex, libopus,
// libmp3lame, opencore-amr and vo-amrwbenc), found by their entry points in the opened libraries.
//
// Stream formats (the dispatcher's own, PCM always 16-bit samples in the machine's byte order,
// one channel):
//   "speex", "speex-wb": narrow band (8 kHz, 320-byte frames) and wide band (16 kHz, 640-byte
//     frames); each frame codes into whole bytes of its own. "mode=" sets the encoder's quality
//     (0..10, 8 when empty). Decoding reads each frame's length from its mode bits.
//   "opus", "opus-wb", "opus-swb": 8, 16 and 24 kHz, 20 ms frames; each frame codes into one
//     packet preceded by its length (two bytes, most significant first). "mode=" is not used.
//   "lame": MPEG audio at the rate of the parameter "samplerate" (default 16000); the encoder
//     keeps samples between calls and an encoding call without input flushes it. Decoding takes
//     any MPEG audio stream and gives its first channel. "mode=" is not used.
//   "amr", "amr-wb": 8 kHz (320-byte frames) and 16 kHz (640-byte frames), one frame per coded
//     frame in the storage format (a mode byte first). "mode=" is the bit-rate mode (0..7 for
//     "amr", 7 when empty; 0..8 for "amr-wb", 8 when empty).
//
// Thread-safety: a family is read-only after it is found; a stream is used by one thread at a
// time.
#ifndef PLATFORM_WAVREL_WAVREL_LIBS_H_
#define PLATFORM_WAVREL_WAVREL_LIBS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wavrel {

// One coding stream. Both calls write at most `room` bytes to `out` and report them in
// *written; WAVREL_EROOM consumes nothing.
class LibStream {
 public:
  virtual ~LibStream() = default;
  // `drain`: code what waits in the stream (a partial frame padded with silence).
  virtual int Encode(std::string_view in, bool drain, std::string_view mode, char* out,
                     std::size_t room, std::size_t* written) = 0;
  virtual int Decode(std::string_view in, char* out, std::size_t room, std::size_t* written) = 0;
};

// A set of algorithms served by the entry points of one or two libraries.
class LibFamily {
 public:
  virtual ~LibFamily() = default;
  virtual bool Serves(std::string_view algorithm) const = 0;
  // Starts a stream of `algorithm` (one this family serves) with the parameter text `params`
  // (may be null).
  virtual int Start(std::string_view algorithm, const char* params,
                    std::unique_ptr<LibStream>* out) const = 0;
};

// Looks for every family's entry points in `libs` (dlopen handles, in list order; the first
// library with a complete set serves it) and adds the families found. used[i] is set for every
// library that serves one.
void FindLibFamilies(const std::vector<void*>& libs, std::vector<std::unique_ptr<LibFamily>>* out,
                     std::vector<bool>* used);

// Other file names under which a Debian system provides a library of the dispatcher's list
// (tried in order when the listed name cannot be opened).
std::vector<std::string> AlternateNames(std::string_view listed);

// The text without the blanks and tabs at either end.
std::string_view Trim(std::string_view s);

// Calls visit(key, value) for each "key=value" item of a parameter text of items separated by
// ","; items, keys and values are trimmed, empty items skipped. Returns WAVREL_EPARAM at an item
// without "=", the first result of visit other than WAVREL_OK, or WAVREL_OK (also for null).
int ForEachParam(const char* params,
                 const std::function<int(std::string_view key, std::string_view value)>& visit);

}  // namespace wavrel

#endif  // PLATFORM_WAVREL_WAVREL_LIBS_H_
