#pragma once
// Result codes of the discovery client and the one error value that carries them.
// A PelkinError becomes a base::Status (ToStatus) whose code is the result code and whose text is
// Error(); failures of ZooKeeper, HTTP, the file system or the JSON reader travel as their own
// Status values (code 0 or the component's own negative code), so IsPelkinError tells them apart.
// All functions are pure and thread-safe; the code table is fixed at compile time.
#include <cstdint>
#include <string>

#include "base/status.h"
#include "base/source_location.h"

namespace pelkin::errors {

using ReturnCode = int64_t;

inline constexpr ReturnCode Success = 0;
inline constexpr ReturnCode InvalidParam = 10000;
inline constexpr ReturnCode MissCompanionUrl = 10001;
inline constexpr ReturnCode ConfigMissName = 10100;
inline constexpr ReturnCode ConfigFileNotExist = 10101;
inline constexpr ReturnCode ConfigMissCacheFile = 10102;
inline constexpr ReturnCode ConfigDirNotExist = 10103;
inline constexpr ReturnCode ZkGetInfoError = 10200;
inline constexpr ReturnCode ZkGetNilData = 10201;
inline constexpr ReturnCode ZkConnectionLoss = 10202;
inline constexpr ReturnCode ZkInfoMissRootPath = 10203;
inline constexpr ReturnCode ZkInfoMissConfigRootPath = 10204;
inline constexpr ReturnCode ZkInfoMissServiceRootPath = 10205;
inline constexpr ReturnCode ZkInfoMissAddr = 10206;
inline constexpr ReturnCode ZkInfoMissZkNodePath = 10207;
inline constexpr ReturnCode ZkInfoAddrConvertError = 10208;
inline constexpr ReturnCode ZkGetDataErr = 10209;
inline constexpr ReturnCode ZkParamsMissServers = 10210;
inline constexpr ReturnCode ZkParamsMissSessionTimeout = 10211;
inline constexpr ReturnCode ZkDataCanotNil = 10212;
inline constexpr ReturnCode ZkPathCannotNil = 10213;
inline constexpr ReturnCode ZkPathPrefixIllegal = 10214;
inline constexpr ReturnCode ZkPathSuffixIllegal = 10215;
inline constexpr ReturnCode ZkPathNullCharacterNotAllowed = 10216;
inline constexpr ReturnCode ZkPathEmptyNodeNameNotAllowed = 10217;
inline constexpr ReturnCode ZkPathRelativePathNotAllowed = 10218;
inline constexpr ReturnCode ZkPathInvalidCharacterNotAllowed = 10219;
inline constexpr ReturnCode ServiceMissAddr = 10300;
inline constexpr ReturnCode ServiceMissItem = 10301;
inline constexpr ReturnCode ServiceMissApiVersion = 10302;
inline constexpr ReturnCode FeedbackConfigErr = 10400;
inline constexpr ReturnCode FeedbackServiceErr = 10401;
inline constexpr ReturnCode FeedbackPostErr = 10402;
inline constexpr ReturnCode CompanionRegisterServiceErr = 10500;
inline constexpr ReturnCode DecodeVauleDataEmptyErr = 10600;
inline constexpr ReturnCode DecodeVauleDataNotFullErr = 10601;
inline constexpr ReturnCode DecodeVauleDataFormatErr = 10602;
inline constexpr ReturnCode JsonUnmarshalErr = 10700;
inline constexpr ReturnCode JsonMarshalErr = 10701;

// The code's text; "unknow error for <code>" for a code without one.
std::string String(ReturnCode code);

struct PelkinError {
  ReturnCode Ret = 0;
  std::string Func;  // never filled by the client
  std::string File;  // source file of the code that made the error
  int Line = 0;
  std::string Desc;  // the code's text

  // "An error caught in <File>：<Line>, errCode : <Ret> [<Desc>]." (U+FF1A after the file).
  std::string Error() const;
  base::Status ToStatus() const { return base::Status(Error(), static_cast<int>(Ret)); }
  operator base::Status() const { return ToStatus(); }  // NOLINT: returned where a Status is due
};

// A new error for code, naming the caller's source position.
PelkinError NewPelkinError(ReturnCode code,
                           base::SourceLocation at = base::SourceLocation::current());

// True when s carries a PelkinError of that code.
bool IsPelkinError(const base::Status& s, ReturnCode code);

}  // namespace pelkin::errors
