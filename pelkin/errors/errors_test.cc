/*
 * Checks that result codes keep their exact texts and that an error can still be recognised once
 * it has become a base::Status. The first test compares String with a table of literal codes. The
 * second makes one error with NewPelkinError and follows it through Error(), the implicit
 * conversion and IsPelkinError.
 */
#include "pelkin/errors/errors.h"

#include <gtest/gtest.h>

namespace pelkin::errors {
namespace {

TEST(ErrorsTest, EveryCodeHasItsExactText) {
  struct Case {
    ReturnCode code;
    const char* text;
  };
  // Codes are written as numbers, not as the named constants, so that a renumbered constant cannot
  // pass unnoticed here. 10203 and 42 expect the fallback text: 10203 has a named constant but no
  // text of its own.
  const Case cases[] = {
      {0, "成功"},
      {10000, "无效的参数"},
      {10001, "缺少companionUrl"},
      {10100, "[config] 配置信息中缺少配置的名字"},
      {10101, "配置文件不存在"},
      {10102, "[config] 丢失缓存文件"},
      {10103, "配置目录不存在"},
      {10200, "获取zk信息错误"},
      {10201, "zk中节点上的数据为空"},
      {10202, "zk连接不存在"},
      {10203, "unknow error for 10203"},
      {10204, "获取的zkInfo中不存在config path"},
      {10205, "获取的zkInfo中不存在server path"},
      {10206, "获取的zkInfo中不存在zk的地址信息"},
      {10207, "zk的地址所在的节点信息不存在"},
      {10208, "转换获取的zkInfo中的zk地址信息出错"},
      {10209, "从zk中获取数据出错"},
      {10210, "zk参数中缺少zk的服务地址信息"},
      {10211, "zk参数中缺少sessionTimeout的配置信息"},
      {10212, "zk中不能设置nil的数据"},
      {10213, "zk中的path不能为空"},
      {10214, "zk中的path开始符号必须是 / "},
      {10215, "zk中的path不能以 / 结束"},
      {10216, "zk中的path字符不能有null"},
      {10217, "zk中的path不允许存在空的节点名字"},
      {10218, "zk中的path不允许相对路径"},
      {10219, "zk中的path不允许非法字符"},
      {10300, "[service] 缺失service对应的地址信息"},
      {10301, "[service] 没有service的信息"},
      {10302, "[service] 缺失版本号"},
      {10400, "feedback config数据到companion失败"},
      {10401, "feedback service数据到companion失败"},
      {10402, "向companion feedback post请求时出错"},
      {10500, "向companion注册服务失败"},
      {10600, "解码数据的时候\xEF\xBC\x8C数据为空"},
      {10601, "解码数据的时候\xEF\xBC\x8C数据不完整"},
      {10602, "解码数据的时候\xEF\xBC\x8C数据格式出错"},
      {10700, "Json在反序列化的时候出错"},
      {10701, "json在序列化的时候出错"},
      {42, "unknow error for 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(String(c.code), c.text);
  }
}

TEST(ErrorsTest, ErrorNamesTheCallersFileAndLine) {
  // The call must stay on the very next line, since its position ends up in the expected text.
  const int line = __LINE__ + 1;  // the line of the call below
  PelkinError e = NewPelkinError(ZkConnectionLoss);
  EXPECT_EQ(e.Ret, 10202);
  EXPECT_EQ(e.Desc, "zk连接不存在");
  EXPECT_EQ(e.Func, "");
  EXPECT_NE(e.File.find("errors_test.cc"), std::string::npos);
  EXPECT_EQ(e.Error(), "An error caught in " + e.File + "\xEF\xBC\x9A" + std::to_string(line) +
                           ", errCode : 10202 [zk连接不存在].");
  base::Status st = e;
  EXPECT_EQ(st.code(), 10202);
  EXPECT_EQ(st.text(), e.Error());
  EXPECT_TRUE(IsPelkinError(st, ZkConnectionLoss));
  EXPECT_FALSE(IsPelkinError(st, ZkGetNilData));
  // A Status from another component, here with code -101, must not pass for a pelkin error with
  // code 10202.
  EXPECT_FALSE(IsPelkinError(base::Status("zk: node does not exist", -101), ZkConnectionLoss));
}

}  // namespace
}  // namespace pelkin::errors
