/*
 * Converts the service's maps and DataMeta lists into the linked C chains an engine reads, and
 * copies engine chains back. Both chain builders link a zeroed node to the owning head before
 * filling it, so a failed allocation later on still leaves that node with an owner. Items get
 * their descriptions from the same parameter builder, which hands its chain over to the node. The
 * way back only reads the engine's chain and copies out of it.
 */
#include "vemor/widget/chains.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vemor::widget {

namespace {

// A malloc'd copy of n bytes plus a terminator.
char* CopyBytes(const char* p, std::size_t n) {
  // The extra byte also keeps the request above zero, so an empty text gets a real one-byte block
  // and null can only mean failure.
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) throw std::bad_alloc();
  if (n > 0) std::memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

template <typename T>
T* NewNode() {
  // Zeroed memory leaves every pointer null, so a chain abandoned halfway still ends properly.
  T* node = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (node == nullptr) throw std::bad_alloc();
  return node;
}

}  // namespace

ParamChain BuildParamChain(const std::map<std::string, std::string>& m) {
  ParamChain head;
  // Address of the last node's next field; it is set by the first node and unused before that.
  ParamList** tail = nullptr;
  for (const auto& [k, v] : m) {
    ParamList* node = NewNode<ParamList>();
    if (!head) {
      head.reset(node);
    } else {
      *tail = node;
    }
    tail = &node->next;
    node->key = CopyBytes(k.data(), k.size());
    node->value = CopyBytes(v.data(), v.size());
    node->vlen = static_cast<unsigned int>(v.size());
  }
  return head;
}

namespace {

// Fills one item; the node is already linked into its owning chain.
void FillItem(DataList* node, const std::string& key, const std::string& data, int64_t type,
              int64_t status, const std::map<std::string, std::string>& desc) {
  node->key = CopyBytes(key.data(), key.size());
  if (!data.empty()) {
    // No terminator is added here, so len is the only bound on the block.
    node->data = std::malloc(data.size());
    if (node->data == nullptr) throw std::bad_alloc();
    std::memcpy(node->data, data.data(), data.size());
  }
  node->len = static_cast<unsigned int>(data.size());
  node->type = static_cast<DataType>(type);
  node->status = static_cast<DataStatus>(status);
  node->desc = BuildParamChain(desc).release();
}

}  // namespace

DataChain BuildDataChain(const std::vector<instance::DataMeta>& items) {
  DataChain head;
  DataList** tail = nullptr;
  for (const auto& item : items) {
    DataList* node = NewNode<DataList>();
    if (!head) {
      head.reset(node);
    } else {
      *tail = node;
    }
    tail = &node->next;
    FillItem(node, item.DataId, item.Data, item.DataType, item.DataStatus, item.DataDesc);
  }
  return head;
}

DataChain BuildResourceItem(const std::string& key, const std::string& data,
                            const std::map<std::string, std::string>& desc) {
  DataChain head(NewNode<DataList>());
  FillItem(head.get(), key, data, DataPer, DataBegin, desc);
  return head;
}

CText CopyCText(const std::string& s) { return CText(CopyBytes(s.data(), s.size())); }

std::vector<instance::DataMeta> CopyDataChain(const DataList* chain, DescRead how) {
  std::vector<instance::DataMeta> out;
  for (const DataList* item = chain; item != nullptr; item = item->next) {
    instance::DataMeta m;
    m.DataId = CopyText(item->key);
    m.DataType = static_cast<int64_t>(item->type);
    m.DataStatus = static_cast<int64_t>(item->status);
    m.DataFrame = 0;
    if (item->len > 0 && item->data != nullptr) {
      m.Data.assign(static_cast<const char*>(item->data), item->len);
    }
    for (const ParamList* p = item->desc; p != nullptr; p = p->next) {
      std::string value;
      if (p->value != nullptr) {
        if (how == DescRead::kByLength) {
          value.assign(p->value, p->vlen);
        } else {
          value.assign(p->value);
        }
      }
      // If a chain repeats a key, the later value replaces the earlier one.
      m.DataDesc[CopyText(p->key)] = std::move(value);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vemor::widget
