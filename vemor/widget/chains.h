#pragma once
// Building the C chains the service hands to the engine, and copying the engine's chains back.
//
// Every block of a built chain comes from the C heap (malloc), as the engine interface requires,
// and is released by the owner types below through adapterFreeParaList / adapterFreeDataList.
// Functions here keep no state and never block; thread-safe.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vemor/instance/act.h"
#include "vemor/widget/c_layer.h"

namespace vemor::widget {

struct ParamListDeleter {
  void operator()(ParamList* p) const { adapterFreeParaList(p); }
};
struct DataListDeleter {
  void operator()(DataList* p) const { adapterFreeDataList(p); }
};
using ParamChain = std::unique_ptr<ParamList, ParamListDeleter>;  // null: empty chain
using DataChain = std::unique_ptr<DataList, DataListDeleter>;     // null: empty chain

// One pair per entry, in map order; values keep embedded NULs (vlen counts every byte).
ParamChain BuildParamChain(const std::map<std::string, std::string>& m);
// One item per DataMeta, in list order; the data block is an exact copy (NULL when empty).
DataChain BuildDataChain(const std::vector<instance::DataMeta>& items);
// One item of a personal resource (type DataPer, status DataBegin).
DataChain BuildResourceItem(const std::string& key, const std::string& data,
                            const std::map<std::string, std::string>& desc);

// A malloc'd NUL-terminated copy of a text (the usrTag of a call). Freed with free().
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;
CText CopyCText(const std::string& s);

// How description values are read from an engine chain.
enum class DescRead {
  kByLength,      // exactly vlen bytes (read and one-shot results)
  kToTerminator,  // up to the terminator, vlen unused (asynchronous deliveries)
};
// Copies an engine chain into items (DataFrame 0). NULL texts read as empty; no data is read
// when len is 0 or data is NULL.
std::vector<instance::DataMeta> CopyDataChain(const DataList* chain, DescRead how);

// A copy of an engine text; NULL reads as empty.
inline std::string CopyText(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace vemor::widget
