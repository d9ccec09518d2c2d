#pragma once
// TarvelMessage: every JSON text the SDK writes or reads: path requests and answers, feedback
// and its answer, the ZooKeeper address list, the configuration data of a centre node and the
// local dump files. Compact output, members in a fixed order; strict, iterative parsing (no
// recursion, whatever the nesting). No state: any thread may use its own or a shared object.
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

struct PathRequest {
  std::string srv;
  std::uint32_t pathType = 0;  // 1 configuration paths, 2 service path
  bool needCreate = false;
  std::vector<std::string> tags;
};

struct PathEntry {
  bool needWatch = false;
  std::string path;
};

struct Feedback {
  std::string srv;
  std::string path;
  std::string ip;
  std::string info;
  std::int64_t ver = 0;
  std::int64_t updateTime = 0;  // seconds since 1970
  std::int32_t state = 0;       // 0 applied, 1 rejected
};

// One configuration file of the centre.
struct zkConfigUnit {
  std::string name;
  std::string md5;
  std::string content;  // Base64 as read, or decoded where the service says so
  std::int32_t length = 0;
  std::int64_t version = 0;
};

class TarvelMessage {
 public:
  // Writers: the text into buf (no terminator), *size its length; 10001 without buf or size,
  // 10009 when it does not fit (*size then holds its length).
  int pathRequestPack(const PathRequest& req, char* buf, int* size) const;
  int cfgFeedbackPack(const Feedback& fb, char* buf, int* size) const;
  int dumpFilePack(const std::vector<zkConfigUnit>& units, char* buf, int* size) const;

  // Readers: 0, the answer's non-zero "ret", or 10010 (dumps: 10008). They append; where the
  // list is emptied on failure it says so.
  int cfgPathParse(const char* text, std::vector<PathEntry>& out) const;  // emptied on a bad item
  int srvPathParse(const char* text, PathEntry& out) const;
  int cfgFeedbackParse(const char* text, int length) const;
  int zooSrvParse(const char* text, int length, std::vector<std::string>& out) const;
  int cfgDataParse(const char* text, int length, std::vector<zkConfigUnit>& out) const;  // emptied
  int dumpFileParse(const char* text, int length, std::vector<zkConfigUnit>& out) const;
};

// The text form of the writers, for callers that keep texts (no size limit).
std::string PackPathRequest(const PathRequest& req);
std::string PackFeedback(const Feedback& fb);
std::string PackDumpFile(const std::vector<zkConfigUnit>& units);

}  // namespace tarvel
