/*
 * Turns return codes into messages and into errors that carry the place where they arose.
 * NewPelkinError looks up the message through String and stores it with code, file and line; Error
 * renders these as one line. IsPelkinError goes the other way and recognises such an error inside
 * a base::Status by its code and the opening words of that line.
 */
#include "pelkin/errors/errors.h"

#include <unordered_map>

namespace pelkin::errors {
namespace {

// Built on the first call, so it is ready even for callers that run during static initialisation.
const std::unordered_map<ReturnCode, std::string>& RetCodeToString() {
  static const std::unordered_map<ReturnCode, std::string> table = {
      {Success, "成功"},
      {InvalidParam, "无效的参数"},
      {MissCompanionUrl, "缺少companionUrl"},
      {ConfigMissName, "[config] 配置信息中缺少配置的名字"},
      {ConfigFileNotExist, "配置文件不存在"},
      {ConfigMissCacheFile, "[config] 丢失缓存文件"},
      {ConfigDirNotExist, "配置目录不存在"},
      {ZkGetInfoError, "获取zk信息错误"},
      {ZkGetNilData, "zk中节点上的数据为空"},
      {ZkConnectionLoss, "zk连接不存在"},
      {ZkInfoMissConfigRootPath, "获取的zkInfo中不存在config path"},
      {ZkInfoMissServiceRootPath, "获取的zkInfo中不存在server path"},
      {ZkInfoMissAddr, "获取的zkInfo中不存在zk的地址信息"},
      {ZkInfoMissZkNodePath, "zk的地址所在的节点信息不存在"},
      {ZkInfoAddrConvertError, "转换获取的zkInfo中的zk地址信息出错"},
      {ZkGetDataErr, "从zk中获取数据出错"},
      {ZkParamsMissServers, "zk参数中缺少zk的服务地址信息"},
      {ZkParamsMissSessionTimeout, "zk参数中缺少sessionTimeout的配置信息"},
      {ZkDataCanotNil, "zk中不能设置nil的数据"},
      {ZkPathCannotNil, "zk中的path不能为空"},
      {ZkPathPrefixIllegal, "zk中的path开始符号必须是 / "},
      {ZkPathSuffixIllegal, "zk中的path不能以 / 结束"},
      {ZkPathNullCharacterNotAllowed, "zk中的path字符不能有null"},
      {ZkPathEmptyNodeNameNotAllowed, "zk中的path不允许存在空的节点名字"},
      {ZkPathRelativePathNotAllowed, "zk中的path不允许相对路径"},
      {ZkPathInvalidCharacterNotAllowed, "zk中的path不允许非法字符"},
      {ServiceMissAddr, "[service] 缺失service对应的地址信息"},
      {ServiceMissItem, "[service] 没有service的信息"},
      {ServiceMissApiVersion, "[service] 缺失版本号"},
      {FeedbackConfigErr, "feedback config数据到companion失败"},
      {FeedbackServiceErr, "feedback service数据到companion失败"},
      {FeedbackPostErr, "向companion feedback post请求时出错"},
      {CompanionRegisterServiceErr, "向companion注册服务失败"},
      {DecodeVauleDataEmptyErr, "解码数据的时候，数据为空"},
      {DecodeVauleDataNotFullErr, "解码数据的时候，数据不完整"},
      {DecodeVauleDataFormatErr, "解码数据的时候，数据格式出错"},
      {JsonUnmarshalErr, "Json在反序列化的时候出错"},
      {JsonMarshalErr, "json在序列化的时候出错"},
  };
  return table;
}

}  // namespace

// A code without an entry gives a text with its number instead of failing.
std::string String(ReturnCode code) {
  const auto& table = RetCodeToString();
  auto it = table.find(code);
  if (it == table.end()) return "unknow error for " + std::to_string(code);
  return it->second;
}

std::string PelkinError::Error() const {
  return "An error caught in " + File + "：" + std::to_string(Line) +
         ", errCode : " + std::to_string(Ret) + " [" + Desc + "].";
}

PelkinError NewPelkinError(ReturnCode code, base::SourceLocation at) {
  PelkinError e;
  e.Ret = code;
  e.Desc = String(code);
  // Building a std::string from a null pointer is undefined, hence the empty name.
  e.File = at.file_name() ? at.file_name() : "";
  e.Line = static_cast<int>(at.line());
  return e;
}

// The code alone is not enough, as a status from elsewhere may use the same number. rfind with
// position 0 tests only the start of the text.
bool IsPelkinError(const base::Status& s, ReturnCode code) {
  return !s.ok() && s.code() == code && s.text().rfind("An error caught in ", 0) == 0;
}

}  // namespace pelkin::errors
