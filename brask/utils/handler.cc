/*
 * Implements the request, response and data records as handles onto shared messages. A record
 * holds one shared pointer, which either owns its message or merely points at a borrowed one, and
 * operations that reach into the message test that pointer first. Session setters go through
 * EnsureSession, which makes a session on demand; getters leave an absent one absent. Where a
 * reference must be returned without a message, it refers to a shared empty string or to
 * per-thread scratch storage. List items are shared pointers too, so a Data record and the list
 * see the same bytes.
 */
#include "brask/utils/handler.h"

namespace brask::utils {
namespace {

const std::string& EmptyText() {
  // Allocated once and never deleted, so the returned references stay valid even while other
  // static objects are destroyed at exit.
  static const std::string* empty = new std::string();
  return *empty;
}

// The map handed out by GetAllParam of a record without a message; writes to it are dropped.
StringMap& ScratchMap() {
  thread_local StringMap scratch;
  // Clearing on entry keeps one caller's writes from showing up for the next. It also empties a
  // map that the same thread obtained here earlier.
  scratch.clear();
  return scratch;
}

// Returns a copy of the value. The flag tells a missing key from one stored with empty text.
std::pair<std::string, bool> Lookup(const StringMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {std::string(), false};
  return {it->second, true};
}

std::pair<std::string, bool> PeerOf(const std::optional<Session>& s) {
  if (!s) return {std::string(), false};
  return Lookup(s->Sess, std::string(kPeerAddr));
}

template <typename M>
std::shared_ptr<M> NotOwned(M* m) {
  if (!m) return nullptr;
  // The pointer has no control block, so destroying its last copy deletes nothing, yet it still
  // tests true in the records' checks because it stores m.
  return std::shared_ptr<M>(std::shared_ptr<void>(), m);  // aliasing: no ownership
}

}  // namespace

// ---- Data ----
Data::Data() : dm_(std::make_shared<DataMeta>()) {}
Data::Data(std::shared_ptr<DataMeta> dm) : dm_(std::move(dm)) {}

void Data::Append(std::string_view bytes) {
  if (dm_) dm_->Data.append(bytes);
}
const std::string& Data::Bytes() const { return dm_ ? dm_->Data : EmptyText(); }
void Data::SetParam(const std::string& key, std::string value) {
  if (dm_) dm_->Desc[key] = std::move(value);
}
std::string Data::GetParam(const std::string& key) const {
  if (!dm_) return std::string();
  return Lookup(dm_->Desc, key).first;
}

// ---- Req ----
Req Req::Borrow(ReqData* rd) { return Req(NotOwned(rd)); }
void Req::SetReq(ReqData* borrowed) { rd_ = NotOwned(borrowed); }

::brask::utils::Session* Req::EnsureSession() {
  if (!rd_) return nullptr;
  // An existing session is left as it is; only an absent one is created, so setting the handle
  // first and the trace text later fills the same session.
  if (!rd_->S) rd_->S.emplace();
  return &*rd_->S;
}

void Req::SetOp(std::string op) {
  if (rd_) rd_->Op = std::move(op);
}
const std::string& Req::Op() const { return rd_ ? rd_->Op : EmptyText(); }

void Req::SetParam(const std::string& key, std::string value) {
  if (rd_) rd_->Param[key] = std::move(value);
}
std::pair<std::string, bool> Req::GetParam(const std::string& key) const {
  if (!rd_) return {std::string(), false};
  return Lookup(rd_->Param, key);
}
StringMap& Req::GetAllParam() { return rd_ ? rd_->Param : ScratchMap(); }

void Req::Append(std::string bytes, StringMap desc) {
  if (!rd_) return;
  auto item = std::make_shared<DataMeta>();
  item->Data = std::move(bytes);
  item->Desc = std::move(desc);
  rd_->Data.push_back(std::move(item));
}

void Req::AppendData(const ::brask::utils::Data& d) {
  // An item-less Data is skipped, so no null pointer enters the list this way. After the call,
  // appending through d also changes the message.
  if (rd_ && d.SharedMeta()) rd_->Data.push_back(d.SharedMeta());
}

// The vector is a snapshot of the list: adding to it does not add to the message, but changing an
// item through one of its records does.
std::vector<::brask::utils::Data> Req::Data() const {
  std::vector<::brask::utils::Data> out;
  if (!rd_) return out;
  out.reserve(rd_->Data.size());
  for (const auto& item : rd_->Data) out.emplace_back(item);
  return out;
}

void Req::SetHandle(std::string h) {
  if (auto* s = EnsureSession()) s->H = std::move(h);
}
const std::string& Req::Handle() const { return rd_ && rd_->S ? rd_->S->H : EmptyText(); }
void Req::SetTraceID(std::string t) {
  if (auto* s = EnsureSession()) s->T = std::move(t);
}
const std::string& Req::TraceID() const { return rd_ && rd_->S ? rd_->S->T : EmptyText(); }
void Req::AppendSession(const std::string& key, std::string value) {
  if (auto* s = EnsureSession()) s->Sess[key] = std::move(value);
}
std::pair<std::string, bool> Req::GetPeerIp() const {
  if (!rd_) return {std::string(), false};
  return PeerOf(rd_->S);
}

base::Status Req::Session(std::string_view text) {
  ::brask::utils::Session fresh;
  // Parsing comes before the message check, so a bad text is reported even by a record without a
  // message.
  base::Status st = ParseSessionText(text, &fresh);
  if (!rd_) return st;
  // Current entries replace the parsed ones as a whole and are not merged. With trace "t1" and
  // entries {a:1}, a text carrying handle "h2", trace "t2" and {b:2} gives "h2", "t1" and {a:1}.
  // Without a current trace text the parsed session is taken entire and {a:1} is lost.
  if (rd_->S && !rd_->S->T.empty()) {
    fresh.T = rd_->S->T;
    if (!rd_->S->Sess.empty()) fresh.Sess = rd_->S->Sess;
  }
  rd_->S = std::move(fresh);
  return st;
}

int64_t Req::Size() const { return rd_ ? static_cast<int64_t>(rd_->Size()) : -1; }

// ---- Res ----
Res Res::Borrow(ResData* rd) { return Res(NotOwned(rd)); }
// Assigning here also gives up the previous message, which is freed if this record was its last
// owner.
void Res::SetRes(ResData* borrowed) { rd_ = NotOwned(borrowed); }

::brask::utils::Session* Res::EnsureSession() {
  if (!rd_) return nullptr;
  if (!rd_->S) rd_->S.emplace();
  return &*rd_->S;
}

void Res::SetParam(const std::string& key, std::string value) {
  if (rd_) rd_->Param[key] = std::move(value);
}
std::pair<std::string, bool> Res::GetParam(const std::string& key) const {
  if (!rd_) return {std::string(), false};
  return Lookup(rd_->Param, key);
}
StringMap& Res::GetAllParam() { return rd_ ? rd_->Param : ScratchMap(); }

void Res::SetError(int32_t code, std::string text) {
  if (!rd_) return;
  rd_->Code = code;
  rd_->ErrorInfo = std::move(text);
}
std::pair<int32_t, std::string> Res::Error() const {
  // Code 0 with empty text is also what a fresh response from NewRes gives; Size() returning -1
  // tells the two apart.
  if (!rd_) return {0, std::string()};
  return {rd_->Code, rd_->ErrorInfo};
}

void Res::AppendData(const ::brask::utils::Data& d) {
  if (rd_ && d.SharedMeta()) rd_->Data.push_back(d.SharedMeta());
}
// Returns the live list, so pushing or erasing changes the message. Without a message the caller
// gets a per-thread list, emptied at each such call.
DataList& Res::GetData() {
  if (rd_) return rd_->Data;
  thread_local DataList scratch;
  scratch.clear();
  return scratch;
}

void Res::SetHandle(std::string h) {
  if (auto* s = EnsureSession()) s->H = std::move(h);
}
const std::string& Res::Handle() const { return rd_ && rd_->S ? rd_->S->H : EmptyText(); }
void Res::SetTraceID(std::string t) {
  if (auto* s = EnsureSession()) s->T = std::move(t);
}
const std::string& Res::TraceID() const { return rd_ && rd_->S ? rd_->S->T : EmptyText(); }
void Res::AppendSession(const std::string& key, std::string value) {
  if (auto* s = EnsureSession()) s->Sess[key] = std::move(value);
}
// Unlike AppendSession this never creates a session, so callers must check for null. The map can
// be changed even through a const record.
StringMap* Res::GetSess() const { return rd_ && rd_->S ? &rd_->S->Sess : nullptr; }
std::pair<std::string, bool> Res::GetPeerIp() const {
  if (!rd_) return {std::string(), false};
  return PeerOf(rd_->S);
}
std::string Res::Session() const { return rd_ && rd_->S ? rd_->S->String() : std::string(); }

int64_t Res::Size() const { return rd_ ? static_cast<int64_t>(rd_->Size()) : -1; }

// ---- constructors ----
Req NewReq() {
  auto rd = std::make_shared<ReqData>();
  rd->S.emplace();
  return Req(std::move(rd));
}

Res NewRes() {
  auto rd = std::make_shared<ResData>();
  // With the session made here, GetSess on a new response returns an empty map instead of null.
  rd->S.emplace();
  return Res(std::move(rd));
}

Data NewData() { return Data(); }

}  // namespace brask::utils
