/*
 * Pins what callers may rely on in the shared errors, the code table and the conversions between
 * errors, numeric codes and base::Status. An Error compares by identity, so two with the same text
 * can differ, and a conversion that builds a fresh Error loses that identity. The expectations are
 * written as literal texts and numbers where the exact value matters, so a change to one of these
 * constants fails here.
 */
#include "vemor/frame/errors.h"

#include <set>

#include <gtest/gtest.h>

namespace vemor::frame {
namespace {

TEST(ErrorsTest, SharedTextsAreExact) {
  struct Row {
    const Error* err;
    const char* text;
  };
  const Row kRows[] = {
      {&ErrorInvalidSampleRate, "invalid audio sampleRate"},
      {&ErrorInvalidParaValue, "service para value invalid"},
      {&ErrorInvalidInstHdl, "service instance invalid"},
      {&ErrorInstNotEnouth, "service license not enough"},
      {&ErrorElasticLicInst, "service license elastic fail"},
      {&ErrorInvalidStatus, "service request status invalid"},
      {&ErrorInstNotActive, "service instance inactive, already release"},
      {&ErrorInstRwTimeout, "service read buffer timeout, session timeout"},
      {&ErrorOnceExecTimeout, "service exec once request timeout"},
      {&ErrorInvalidOutput, "wrapper output data invalid(key or type)"},
      {&ErrorPersonalIndex, "personal index service response fail"},
      {&ErrorInvalidOp, "invalid service operation"},
      {&ErrorInvalidData, "input invalid data"},
      {&ErrorPbMarshal, "marshal pb message fail"},
      {&ErrorPbUnmarshal, "unmarshal pb message fail"},
      {&ErrorPbVersion, "pb message version invalid"},
      {&ErrorPbAdapter, "pb message adapter fail"},
      {&ErrorGetUsrConfigure, "can't get user configure"},
      {&ErrorInvalidUsrCfg, "invalid user configure data"},
      {&ErrorSeqBufferEmpty, "seqBuffer empty right now"},
      {&ErrorSeqChanClosed, "seq channel already closed"},
      {&ErrorSeqBufferFull, "seqBuffer full, early frame dropped"},
      {&ErrorWavrelStart, "wavrel start fail"},
      {&ErrorWavrelStop, "wavrel stop fail"},
      {&ErrorWavrelEncode, "wavrel encode fail"},
      {&ErrorWavrelDecode, "wavrel decode fail"},
      {&ErrorAudioResampleInit, "audio reSample init fail"},
      {&ErrorNilRegEvent, "can't find reg event to exec request"},
      {&ErrorAsyncResTimeout, "async query resource timeout"},
  };
  // A shared error added to AllErrors() without a row here fails this count before any text is
  // compared.
  ASSERT_EQ(AllErrors().size(), std::size(kRows));
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.err->text(), r.text);
    // A nil error with code 0 means success, so a shared error that was nil could be taken for no
    // failure at all.
    EXPECT_FALSE(r.err->nil());
  }
}

// Equality follows the value an Error came from: New() with the buffer-empty text is unequal to
// the shared error, while a copy of either equals its source. Code that tests for a shared error
// needs it passed on by copy, not rebuilt from its text.
TEST(ErrorsTest, IdentityNotText) {
  Error fresh = Error::New("seqBuffer empty right now");
  EXPECT_EQ(fresh.text(), ErrorSeqBufferEmpty.text());
  EXPECT_FALSE(fresh == ErrorSeqBufferEmpty);
  Error copy = ErrorSeqBufferEmpty;
  EXPECT_TRUE(copy == ErrorSeqBufferEmpty);
  Error fresh_copy = fresh;
  EXPECT_TRUE(fresh_copy == fresh);
  EXPECT_FALSE(Error::New("x") == Error::New("x"));
  // Every shared value is distinct from every other.
  std::set<std::string_view> names;
  for (const NamedError& a : AllErrors()) {
    names.insert(a.name);
    for (const NamedError& b : AllErrors()) {
      // Skips an entry paired with itself by comparing addresses; different values must compare
      // unequal, or a check for one error would accept another.
      if (a.value != b.value) {
        EXPECT_FALSE(*a.value == *b.value) << a.name << " " << b.name;
      }
    }
  }
  EXPECT_EQ(names.size(), AllErrors().size());  // no name given twice
}

TEST(ErrorsTest, NilRendering) {
  Error nil;
  EXPECT_TRUE(nil.nil());
  EXPECT_EQ(nil.ToString(), "<nil>");
  EXPECT_TRUE(nil == Error());
  // A nil error gives an OK status whatever code is passed, here 10110. PairToStatus differs:
  // 10300 with a nil error stays a failure with an empty text.
  EXPECT_TRUE(nil.ToStatus(10110).ok());
  base::Status s = ErrorInstNotEnouth.ToStatus(kLicenseNotEnough);
  EXPECT_EQ(s.code(), 10110);
  EXPECT_EQ(s.text(), "service license not enough");
}

TEST(ErrorsTest, CodeTable) {
  EXPECT_EQ(kLicenseNotEnough, 10110);
  const CodeInfo* row = LookupCode(10110);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(*row->error == ErrorInstNotEnouth);
  EXPECT_EQ(LookupCode(12345), nullptr);
  // 10401 has a row but no shared error, so row->error can be null. An unknown code such as 12345
  // has no row at all.
  EXPECT_EQ(LookupCode(10401)->error, nullptr);
  std::set<int> seen;
  // insert().second is false for a repeated code; with each code listed once, a look-up has a
  // single possible row.
  for (const CodeInfo& r : CodeTable()) EXPECT_TRUE(seen.insert(r.code).second) << r.code;
}

TEST(ErrorsTest, WrapEngineError) {
  EXPECT_EQ(WrapEngineText("engine failed", 10), "engine failed;code=10");
  // The suffix is added even to an empty text, and the sign is kept.
  EXPECT_EQ(WrapEngineText("", -3), ";code=-3");
  // Two codes are in play: the engine's 42 survives only in the text, while the status carries the
  // third argument, kEngineCreate, as 10905.
  base::Status s = WrapEngineStatus("bad", 42, kEngineCreate);
  EXPECT_EQ(s.text(), "bad;code=42");
  EXPECT_EQ(s.code(), 10905);
  Error e = WrapEngineError("bad", 42);
  EXPECT_EQ(e.text(), "bad;code=42");
}

// One rule for every (code, error) pair: an error or a non-zero code is a failure; a code alone
// (no error) still fails, and an error with code 0 too.
TEST(ErrorsTest, PairRuleAndStatusConversion) {
  // The rows cover each mix of zero or non-zero code with nil or set error; only 0 with nil
  // passes.
  struct Case {
    const char* name;
    int code;
    Error err;
    bool ok;
    base::Status status;
  } cases[] = {
      {"success", 0, Error(), true, base::Status()},
      {"error without code", 0, ErrorInvalidData, false, base::Status("input invalid data", 0)},
      {"code without error", 10300, Error(), false, base::Status("", 10300)},
      {"both", 10101, ErrorInstNotActive, false,
       base::Status("service instance inactive, already release", 10101)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PairOk(c.code, c.err), c.ok);
    EXPECT_EQ(PairToStatus(c.code, c.err), c.status);
  }
  // Code and text survive the way back from a Status, identity does not: two conversions of the
  // same status give unequal errors.
  StatusPair back = PairFromStatus(base::Status("disk gone", 7));
  EXPECT_EQ(back.code, 7);
  EXPECT_EQ(back.err.text(), "disk gone");
  EXPECT_FALSE(back.err == PairFromStatus(base::Status("disk gone", 7)).err);  // fresh values
  StatusPair good = PairFromStatus(base::Status());
  EXPECT_TRUE(PairOk(good.code, good.err));
}

}  // namespace
}  // namespace vemor::frame
