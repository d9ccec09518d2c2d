#pragma once
// Stateless helpers of the SDK: host names into address texts (IPv4, safe from any thread), the
// ZooKeeper and HTTP host lists, the own host, files and directories, Base64 and MD5 texts.
// Results are 0 or an error number; failures are logged through the SDK log.
#include <string>
#include <vector>

namespace tarvel {

// "name[:port]" -> "a.b.c.d[:port]" (the first address); 11001 when the name does not resolve.
int TarvelGetHost(const std::string& address, std::string& out);
// Every address of the name, appended in the resolver's order.
int TarvelGetHosts(const std::string& address, std::vector<std::string>& out);
// The machine's host name, resolved (no port).
int TarvelGetLocalHost(std::string& out);
// Size of a file, 0 on any failure.
int TarvelGetFileSize(const std::string& path);
// Comma-separated "name[:port]" items -> their addresses joined with "," (appended to out); the
// first item that fails empties out and gives its error.
int TarvelGetZooHost(const std::string& hosts, std::string& out);
// The ZooKeeper addresses an HTTP host of the centre hands out (its "zoo_query_url").
int TarvelGetZooHost(const std::string& http_host, std::vector<std::string>& out);
// Comma-separated "name[:port]" items -> addresses appended to out; a failure empties out.
int TarvelGetHttpHost(const std::string& hosts, std::vector<std::string>& out);
// Creates path's levels (0755) in order; 0 when it is a directory already (-1 with
// fail_if_exists); -1 without all_levels when more than one level would be needed.
int TarvelCreateDir(const std::string& path, bool fail_if_exists, bool all_levels);
bool TarvelIsFile(const std::string& path);
bool TarvelIsDir(const std::string& path);
// Standard alphabet; stops at "=" or at the first character outside it; bytes appended to out.
int TarvelBase64Decode(const std::string& text, std::string& out);
// 32 lowercase hexadecimal digits of the MD5 of every byte of text.
int TarvelMd5Hex(const std::string& text, std::string& out);

}  // namespace tarvel
