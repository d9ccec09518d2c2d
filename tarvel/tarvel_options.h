#pragma once
// The SDK's process-wide state: its options record (filled from a key=value options file by
// TarvelInit) and the host lists TarvelInit resolves. Written only by TarvelInit and TarvelFini,
// which never run concurrently with another SDK call; read by everything else.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

struct TarvelOptions {
  std::string service_url = TARVEL_DEFAULT_SERVICE_URL;  // HTTP host when TarvelInit gets none
  std::string path_get_sub_url = "/tarvel/v1/path/get.do";
  std::string feed_back_sub_url = "/tarvel/v1/update/feedback.do";
  std::string zoo_query_url = "/tarvel/v1/zkaddrs/query.do";
  std::string cfg_dump_path = "./Tarvel/config/";  // local configuration dumps
  std::string dynamic_dump_file = "dynamic.dumpfile";
  std::string static_dump_file = ".dumpfile";
  std::string local_log_path = "./log/";  // SDK log and ZooKeeper client log
  std::string local_log_file = "./libTarvel.log";
  std::string local_cfg_path = "./libTarvel.cfg";  // its section "logger" tunes the SDK log
  std::string default_port = "2405";               // stored only
  std::string local_port_flag = "xxxx";            // port of the own address when none is given
  std::int32_t data_buffer_size = 10240;           // first size of receive and packing buffers
  std::int32_t zk_timeout = 5000;                  // ZooKeeper session time-out, ms
  std::int32_t max_computer_name = 256;            // host name buffer
  // The ZooKeeper recovery's back-off (not read from the options file): the first wait after a
  // failed attempt, then twice the last, at most retry_max; read when a client is made. Short
  // enough that a session follows within ~10 s of ZooKeeper serving again, however long it was
  // away; long enough that a long outage costs a few lines a minute.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_max{10000};
  // Not read from the options file either: the time-out of each connect, send and answer of the
  // HTTP client, and how long init waits for the ZooKeeper session.
  std::chrono::milliseconds http_timeout{3000};
  std::chrono::milliseconds zk_connect_wait{3000};
};

// The process's options record.
TarvelOptions& tarvel_options();

// Parses an options file into the record: the texts keep their values unless the file names
// them, the three numbers start again from their defaults. A file that cannot be opened reads as
// empty. Unknown lines are reported on standard error and skipped. A known key not followed by
// "=" is reported ("can not parse the token `%s`") and fails the parse with 10007, leaving the
// record as it was.
int parse_options(const char* file_name);

// The HTTP hosts (ip:port) and the ZooKeeper connection text that TarvelInit resolved.
struct TarvelHosts {
  std::vector<std::string> http;
  std::string zoo;
};
TarvelHosts& tarvel_hosts();

}  // namespace tarvel
