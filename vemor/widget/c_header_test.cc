// Checks the C side of the plug-in interface header against the layout C++ code sees.
#include <gtest/gtest.h>

#include <cstddef>

#include "vemor/widget/wrapper.h"

extern "C" {
int c_header_layout(size_t* out, int n);
int c_header_chain_length(void);
int c_header_uses_pointers(void);

// The C file takes the addresses of some entry points; this program has no engine.
int wrapperInit(pConfig) { return 0; }
const void* wrapperCreate(const void*, pParamList, wrapperCallback, unsigned int*, int, int*) {
  return nullptr;
}
int wrapperExecAsync(const void*, pParamList, pDataList, wrapperCallback, int, unsigned int*, int) {
  return 0;
}
int wrapperSetCtrl(CtrlType, void*) { return 0; }
}

TEST(CHeaderTest, CompilesAsCAndAgreesWithCxxLayout) {
  size_t c[8] = {};
  ASSERT_EQ(c_header_layout(c, 8), 8);
  EXPECT_EQ(c[0], sizeof(ParamList));
  EXPECT_EQ(c[1], offsetof(ParamList, vlen));
  EXPECT_EQ(c[2], offsetof(ParamList, next));
  EXPECT_EQ(c[3], sizeof(DataList));
  EXPECT_EQ(c[4], offsetof(DataList, len));
  EXPECT_EQ(c[5], offsetof(DataList, status));
  EXPECT_EQ(c[6], offsetof(DataList, desc));
  // x86-64: 4-byte enumerations, natural alignment.
  EXPECT_EQ(c[7], 4u);
  EXPECT_EQ(sizeof(ParamList), 32u);
  EXPECT_EQ(sizeof(DataList), 48u);
  EXPECT_EQ(c_header_chain_length(), 2 + DataOnce + CTTraceLog);
  EXPECT_TRUE(c_header_uses_pointers());
}

TEST(CHeaderTest, EnumerationValues) {
  EXPECT_EQ(CTMeterCustom, 0);
  EXPECT_EQ(CTMetricsLog, 1);
  EXPECT_EQ(CTTraceLog, 2);
  EXPECT_EQ(DataText, 0);
  EXPECT_EQ(DataAudio, 1);
  EXPECT_EQ(DataImage, 2);
  EXPECT_EQ(DataVideo, 3);
  EXPECT_EQ(DataPer, 4);
  EXPECT_EQ(DataBegin, 0);
  EXPECT_EQ(DataContinue, 1);
  EXPECT_EQ(DataEnd, 2);
  EXPECT_EQ(DataOnce, 3);
}
