#pragma once
// The engine plug-in in the service's own form ("-plugin go"): the header an engine author
// includes to build such a plug-in, and that the service uses to check and call it.
//
// A plug-in of this form is a loadable C++ module named "libwrapper.so" whose 12 entry points
// take and return the service's own C++ values: text maps, lists of `wrapperData`, an `Error`
// result, an `std::any` engine handle. Each entry point is exported as an `EntryPoint`
// descriptor under the entry point's exact name (extern "C", so the name is not mangled). The
// descriptor carries a signature text made from the C++ type of the function it points at, and
// a text naming the compiler and standard library the module was built with. When the service
// opens the module it checks, for each of the 12 names:
//   - the name is exported, else the open fails with "plugin lookup sym <name> fail";
//   - the export is a descriptor of this layout, names itself, and its whole signature
//     (parameter types with their const/reference qualifiers, and result types) and its build
//     text equal the service's, else the open fails with "typeof plugin symbol:<name> invalid".
//
// Contract for engine authors:
//   - Build the module and the service with the same compiler (same version) and the same
//     standard library in the same configuration: the values cross the boundary as C++ objects,
//     so their layout must agree. The build text in each descriptor enforces this.
//   - Export each entry point once, at global namespace scope, with
//         VEMOR_PLUGIN_EXPORT(WrapperInit, my_engine::Init);
//     The exported name must not also name a function of yours at global scope.
//   - Entry points must not let exceptions escape. The service catches what escapes and turns
//     it into the entry point's error, but the module's state is then the module's problem.
//   - Values given to an entry point are the service's: read them, do not keep references to
//     them after the call returns (copy what you need). Returned values become the service's.
//   - The engine handle returned by WrapperCreate is handed back unchanged to WrapperWrite,
//     WrapperRead, WrapperDebugInfo and WrapperDestroy of the same session. The service copies
//     and destroys `std::any` values that hold it; the module is never unloaded, so the type's
//     code stays available to the end of the process.
//   - Calls for different sessions, and WrapperExec calls, run at the same time on different
//     threads; calls for one session come one after another.
//   - WrapperSetCtrl must be exported with its signature but is never called; WrapperCreate
//     always receives an empty callback; `encoding` of input items is always empty and the
//     `encoding` of returned items is dropped by the service.
//
// Everything here is header-only and uses the standard library only: a module needs nothing
// else from the service to build. Thread-safety: plain values and pure functions.
#include <any>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vemor::plugin {

// Kind and stream position of an item, with the values of the C interface.
using DataType = int;
inline constexpr DataType DataText = 0;
inline constexpr DataType DataAudio = 1;
inline constexpr DataType DataImage = 2;
inline constexpr DataType DataVideo = 3;
inline constexpr DataType DataPer = 4;  // a personal resource

using DataStatus = int;
inline constexpr DataStatus DataBegin = 0;
inline constexpr DataStatus DataContinue = 1;
inline constexpr DataStatus DataEnd = 2;
inline constexpr DataStatus DataOnce = 3;

// One data item.
struct wrapperData {
  std::string key;                          // the item's name
  std::string data;                         // the item's bytes
  std::map<std::string, std::string> desc;  // the item's description
  std::string encoding;                     // empty on input; dropped from results
  DataType typ = DataText;
  DataStatus status = DataBegin;
};

// The error result of an entry point: no error, or a failure with its text.
class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  bool nil() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when this is an error
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

using Params = std::map<std::string, std::string>;
using DataList = std::vector<wrapperData>;

// The callback parameter of WrapperCreate (the service always passes an empty one).
using CallBackPtr = std::function<void(const std::any& hdl, const DataList& resp)>;

// The function types of the 12 entry points.
using WrapperInitFn = Error(const Params& cfg);
using WrapperFiniFn = Error();
using WrapperVersionFn = std::string();
using WrapperLoadResFn = Error(const wrapperData& res, int resId);
using WrapperUnloadResFn = Error(int resId);
using WrapperCreateFn = std::pair<std::any, Error>(const Params& params,
                                                   const std::vector<int>& psrIds,
                                                   const CallBackPtr& cb);
using WrapperWriteFn = Error(const std::any& hdl, const DataList& req);
using WrapperReadFn = std::pair<DataList, Error>(const std::any& hdl);
using WrapperDestroyFn = Error(const std::any& hdl);
using WrapperExecFn = std::pair<DataList, Error>(const Params& params, const DataList& req);
using WrapperDebugInfoFn = std::string(const std::any& hdl);
using WrapperSetCtrlFn = Error(const std::any& ctrl, const std::string& key, int value);

// ---- Signature texts. ----
// A text that names a C++ type in this vocabulary: "int", "text", "any", "error",
// "wrapperData", "list[T]", "map[K]V", "(A, B)" for a pair of results, "func(A, B) R" for a
// function or std::function, with "const " and "&"/"&&" kept. A type outside the vocabulary
// renders as "?", which never equals an expected signature.
namespace detail {

template <typename T>
struct TypeText {
  static std::string Get() { return "?"; }
};
template <>
struct TypeText<void> {
  static std::string Get() { return ""; }
};
template <>
struct TypeText<int> {
  static std::string Get() { return "int"; }
};
template <>
struct TypeText<std::string> {
  static std::string Get() { return "text"; }
};
template <>
struct TypeText<std::any> {
  static std::string Get() { return "any"; }
};
template <>
struct TypeText<Error> {
  static std::string Get() { return "error"; }
};
template <>
struct TypeText<wrapperData> {
  static std::string Get() { return "wrapperData"; }
};
template <typename T>
struct TypeText<const T> {
  static std::string Get() { return "const " + TypeText<T>::Get(); }
};
template <typename T>
struct TypeText<T&> {
  static std::string Get() { return TypeText<T>::Get() + "&"; }
};
template <typename T>
struct TypeText<T&&> {
  static std::string Get() { return TypeText<T>::Get() + "&&"; }
};
template <typename T>
struct TypeText<std::vector<T>> {
  static std::string Get() { return "list[" + TypeText<T>::Get() + "]"; }
};
template <typename K, typename V>
struct TypeText<std::map<K, V>> {
  static std::string Get() { return "map[" + TypeText<K>::Get() + "]" + TypeText<V>::Get(); }
};
template <typename A, typename B>
struct TypeText<std::pair<A, B>> {
  static std::string Get() { return "(" + TypeText<A>::Get() + ", " + TypeText<B>::Get() + ")"; }
};

template <typename R, typename... A>
std::string FuncText() {
  std::string text = "func(";
  [[maybe_unused]] bool first = true;
  ((text += (first ? "" : ", ") + TypeText<A>::Get(), first = false), ...);
  text += ")";
  const std::string result = TypeText<R>::Get();
  if (!result.empty()) text += " " + result;
  return text;
}

template <typename R, typename... A>
struct TypeText<R(A...)> {
  static std::string Get() { return FuncText<R, A...>(); }
};
template <typename R, typename... A>
struct TypeText<R(A...) noexcept> {  // noexcept does not change how the function is called
  static std::string Get() { return FuncText<R, A...>(); }
};
template <typename R, typename... A>
struct TypeText<std::function<R(A...)>> {
  static std::string Get() { return FuncText<R, A...>(); }
};

}  // namespace detail

// The signature text of a function type, e.g. "func(const map[text]text&) error".
template <typename F>
const char* SignatureOf() {
  static const std::string text = detail::TypeText<F>::Get();
  return text.c_str();
}

// ---- Build text: compiler and standard library, which must match between module and service.
#define VEMOR_PLUGIN_STR2(x) #x
#define VEMOR_PLUGIN_STR(x) VEMOR_PLUGIN_STR2(x)
#if defined(__clang__)
#define VEMOR_PLUGIN_COMPILER "clang " __VERSION__
#elif defined(__GNUC__)
#define VEMOR_PLUGIN_COMPILER "gcc " __VERSION__
#else
#define VEMOR_PLUGIN_COMPILER "unknown compiler"
#endif
#if defined(_LIBCPP_VERSION)
#define VEMOR_PLUGIN_STDLIB "libc++ " VEMOR_PLUGIN_STR(_LIBCPP_VERSION)
#elif defined(__GLIBCXX__)
#define VEMOR_PLUGIN_STDLIB \
  "libstdc++ " VEMOR_PLUGIN_STR(__GLIBCXX__) " cxx11abi=" VEMOR_PLUGIN_STR(_GLIBCXX_USE_CXX11_ABI)
#else
#define VEMOR_PLUGIN_STDLIB "unknown library"
#endif
#if defined(_GLIBCXX_DEBUG)
#define VEMOR_PLUGIN_CONTAINERS "; debug containers"
#else
#define VEMOR_PLUGIN_CONTAINERS ""
#endif
inline constexpr const char kToolchain[] =
    VEMOR_PLUGIN_COMPILER "; " VEMOR_PLUGIN_STDLIB VEMOR_PLUGIN_CONTAINERS;

// ---- The exported descriptor. Plain C layout, readable whatever built the module. ----
inline constexpr uint64_t kEntryMagic = 0x564d4f52504c4731ULL;  // "VMORPLG1"
inline constexpr uint32_t kAbiVersion = 1;  // layout of EntryPoint and of the values above

struct EntryPoint {
  uint64_t magic;         // kEntryMagic
  uint32_t abi_version;   // kAbiVersion
  const char* name;       // the entry point's name, e.g. "WrapperInit"
  const char* signature;  // SignatureOf<the function's type>()
  const char* toolchain;  // kToolchain of the module's build
  void (*fn)();           // the function; the service casts it back after the checks
};

template <typename F>
EntryPoint MakeEntryPoint(const char* name, F* fn) {
  return EntryPoint{kEntryMagic,      kAbiVersion, name,
                    SignatureOf<F>(), kToolchain,  reinterpret_cast<void (*)()>(fn)};
}

}  // namespace vemor::plugin

// Exports FN (a function) as the entry point NAME (one of the 12 names). Use at global scope.
#define VEMOR_PLUGIN_EXPORT(NAME, FN)                                                        \
  extern "C" __attribute__((visibility("default"))) const ::vemor::plugin::EntryPoint NAME = \
      ::vemor::plugin::MakeEntryPoint(#NAME, &(FN))
