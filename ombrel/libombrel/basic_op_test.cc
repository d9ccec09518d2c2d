// The basic operators: standard results and the Overflow / Carry flags, one row per case.
#include <gtest/gtest.h>

#include <functional>

#include "ombrel/libombrel/basic_op.h"

namespace {

// One row of the table. op wraps a single operator call in a lambda, so nothing runs while the
// table is built; the call happens in the test loop, once the flags have been preset. Rows that
// leave out the last two fields start with Carry 0 and do not check it.
struct Case {
  const char* name;
  std::function<int64_t()> op;  // runs with Overflow and Carry preset
  // Wide enough for signed and unsigned results alike: LU_shl(0x80000000, 1) returns the UWord32
  // 0xffffffff, which widens to 4294967295 and not to -1.
  int64_t want;
  // A 0 is a check as well: the operator must leave the cleared flag alone even where it clips.
  // abs_s(-32768), negate(-32768) and L_abs(MIN_32) return the largest value with Overflow still
  // 0.
  int overflow;      // flag afterwards
  // Changes the result of the operators that read Carry: L_sub_c(5, 3) is 2 with Carry 1 and 1
  // with Carry 0, where one more is borrowed.
  int carry_in = 0;  // Carry before the call
  // The marker is -1 because 0 and 1 are both real flag values. Carry and Overflow are
  // independent: L_add_c(-1, 1) wraps to 0 with Carry 1 and no overflow, while L_add_c(MAX_32, 0)
  // with a carry in overflows and leaves Carry 0.
  int carry = -1;    // Carry afterwards; -1: not checked
};

// Right shifts round down, so shr(-7, 1) is -4, and a negative count shifts the other way, so
// shl(8, -2) is 2. The _r forms round to nearest with halves going up: shr_r(5, 1) is 3 and
// shr_r(-5, 1) is -2. mult drops 15 bits: 16384 * 16384 >> 15 = 8192. L_mac doubles the product,
// 10 + 2 * 2 * 3 = 22, and L_mac0 does not, 1 + 2 * 3 = 7. div_s truncates 32768 / 3 to 10922.
// i_mult keeps the low 16 bits: 90000 - 65536 = 24464.
const Case kCases[] = {
    {"saturate(40000)", [] { return saturate(40000); }, 32767, 1},
    {"saturate(-40000)", [] { return saturate(-40000); }, -32768, 1},
    {"saturate(-32768)", [] { return saturate(-32768); }, -32768, 0},
    {"add(32767, 1)", [] { return add(32767, 1); }, 32767, 1},
    {"add(-32768, -1)", [] { return add(-32768, -1); }, -32768, 1},
    {"add(100, -200)", [] { return add(100, -200); }, -100, 0},
    {"sub(-32768, 1)", [] { return sub(-32768, 1); }, -32768, 1},
    {"sub(5, 7)", [] { return sub(5, 7); }, -2, 0},
    {"abs_s(-32768)", [] { return abs_s(-32768); }, 32767, 0},
    {"abs_s(-5)", [] { return abs_s(-5); }, 5, 0},
    {"shl(0x4000, 1)", [] { return shl(0x4000, 1); }, 32767, 1},
    {"shl(-3, 2)", [] { return shl(-3, 2); }, -12, 0},
    {"shl(-20000, 1)", [] { return shl(-20000, 1); }, -32768, 1},
    {"shl(8, -2)", [] { return shl(8, -2); }, 2, 0},
    {"shr(-7, 1)", [] { return shr(-7, 1); }, -4, 0},
    {"shr(-7, 20)", [] { return shr(-7, 20); }, -1, 0},
    {"shr(7, 20)", [] { return shr(7, 20); }, 0, 0},
    {"shr(3, -2)", [] { return shr(3, -2); }, 12, 0},
    {"mult(-32768, -32768)", [] { return mult(-32768, -32768); }, 32767, 1},
    {"mult(16384, 16384)", [] { return mult(16384, 16384); }, 8192, 0},
    {"mult(-16384, 3)", [] { return mult(-16384, 3); }, -2, 0},
    {"L_mult(-32768, -32768)", [] { return L_mult(-32768, -32768); }, 0x7fffffff, 1},
    {"L_mult(3, -4)", [] { return L_mult(3, -4); }, -24, 0},
    {"negate(-32768)", [] { return negate(-32768); }, 32767, 0},
    {"negate(5)", [] { return negate(5); }, -5, 0},
    {"extract_h(0x12345678)", [] { return extract_h(0x12345678); }, 0x1234, 0},
    {"extract_h(-65536)", [] { return extract_h(-65536); }, -1, 0},
    {"L_mac(MAX_32, 1, 1)", [] { return L_mac(MAX_32, 1, 1); }, MAX_32, 1},
    {"L_mac(10, 2, 3)", [] { return L_mac(10, 2, 3); }, 22, 0},
    {"L_msu(MIN_32, 1, 1)", [] { return L_msu(MIN_32, 1, 1); }, MIN_32, 1},
    {"L_msu(10, 2, 3)", [] { return L_msu(10, 2, 3); }, -2, 0},
    {"L_add(MAX_32, 1)", [] { return L_add(MAX_32, 1); }, MAX_32, 1},
    {"L_add(-5, 3)", [] { return L_add(-5, 3); }, -2, 0},
    {"L_sub(MIN_32, 1)", [] { return L_sub(MIN_32, 1); }, MIN_32, 1},
    {"L_sub(MAX_32, -1)", [] { return L_sub(MAX_32, -1); }, MAX_32, 1},
    {"L_add_c(1, 2) carry in", [] { return L_add_c(1, 2); }, 4, 0, 1, 0},
    {"L_add_c(-1, 1)", [] { return L_add_c(-1, 1); }, 0, 0, 0, 1},
    {"L_add_c(MAX_32, 0) carry in", [] { return L_add_c(MAX_32, 0); }, MIN_32, 1, 1, 0},
    {"L_add_c(MIN_32, MIN_32)", [] { return L_add_c(MIN_32, MIN_32); }, 0, 1, 0, 1},
    {"L_sub_c(5, 3) carry in", [] { return L_sub_c(5, 3); }, 2, 0, 1, 1},
    {"L_sub_c(5, 3) borrow", [] { return L_sub_c(5, 3); }, 1, 0, 0, 1},
    {"L_sub_c(3, 5) carry in", [] { return L_sub_c(3, 5); }, -2, 0, 1, 0},
    {"L_sub_c(MIN_32, 1) carry in", [] { return L_sub_c(MIN_32, 1); }, MAX_32, 1, 1, 1},
    {"L_macNs(1, 2, 3) carry in", [] { return L_macNs(1, 2, 3); }, 14, 0, 1, 0},
    {"L_msuNs(20, 2, 3) carry in", [] { return L_msuNs(20, 2, 3); }, 8, 0, 1, 1},
    {"L_negate(MIN_32)", [] { return L_negate(MIN_32); }, MAX_32, 0},
    {"L_negate(7)", [] { return L_negate(7); }, -7, 0},
    {"mult_r(16384, 3)", [] { return mult_r(16384, 3); }, 2, 0},
    {"mult_r(-32768, -32768)", [] { return mult_r(-32768, -32768); }, 32767, 1},
    {"L_shr(-8, 2)", [] { return L_shr(-8, 2); }, -2, 0},
    {"L_shr(-8, 40)", [] { return L_shr(-8, 40); }, -1, 0},
    {"L_shr(1, -3)", [] { return L_shr(1, -3); }, 8, 0},
    {"L_shl(0x40000000, 1)", [] { return L_shl(0x40000000, 1); }, MAX_32, 1},
    {"L_shl(-0x40000001, 1)", [] { return L_shl(-0x40000001, 1); }, MIN_32, 1},
    {"L_shl(-3, 4)", [] { return L_shl(-3, 4); }, -48, 0},
    {"shr_r(5, 1)", [] { return shr_r(5, 1); }, 3, 0},
    {"shr_r(-5, 1)", [] { return shr_r(-5, 1); }, -2, 0},
    {"shr_r(100, 16)", [] { return shr_r(100, 16); }, 0, 0},
    {"mac_r(0, 16384, 16384)", [] { return mac_r(0, 16384, 16384); }, 8192, 0},
    {"mac_r(MAX_32, 1, 1)", [] { return mac_r(MAX_32, 1, 1); }, 32767, 1},
    {"msu_r(0x8000, 1, 1)", [] { return msu_r(0x8000, 1, 1); }, 0, 0},
    {"msu_r(0, 16384, 16384)", [] { return msu_r(0, 16384, 16384); }, -8192, 0},
    {"L_deposit_h(-2)", [] { return L_deposit_h(-2); }, -131072, 0},
    {"L_shr_r(5, 1)", [] { return L_shr_r(5, 1); }, 3, 0},
    {"L_shr_r(-5, 1)", [] { return L_shr_r(-5, 1); }, -2, 0},
    {"L_shr_r(MAX_32, 40)", [] { return L_shr_r(MAX_32, 40); }, 0, 0},
    {"L_abs(MIN_32)", [] { return L_abs(MIN_32); }, MAX_32, 0},
    {"L_abs(-9)", [] { return L_abs(-9); }, 9, 0},
    {"norm_s(-1)", [] { return norm_s(-1); }, 15, 0},
    {"norm_s(0)", [] { return norm_s(0); }, 0, 0},
    {"norm_s(1)", [] { return norm_s(1); }, 14, 0},
    {"norm_s(0x4000)", [] { return norm_s(0x4000); }, 0, 0},
    {"norm_s(-32768)", [] { return norm_s(-32768); }, 0, 0},
    {"norm_s(-16385)", [] { return norm_s(-16385); }, 0, 0},
    {"norm_s(-16384)", [] { return norm_s(-16384); }, 1, 0},
    {"div_s(1, 2)", [] { return div_s(1, 2); }, 16384, 0},
    {"div_s(3, 3)", [] { return div_s(3, 3); }, 32767, 0},
    {"div_s(1, 3)", [] { return div_s(1, 3); }, 10922, 0},
    {"div_s(0, 3)", [] { return div_s(0, 3); }, 0, 0},
    {"norm_l(1)", [] { return norm_l(1); }, 30, 0},
    {"norm_l(-1)", [] { return norm_l(-1); }, 31, 0},
    {"norm_l(MIN_32)", [] { return norm_l(MIN_32); }, 0, 0},
    {"norm_l(0)", [] { return norm_l(0); }, 0, 0},
    {"L_mls(0x40000000, 16384)", [] { return L_mls(0x40000000, 16384); }, 0x20000000, 0},
    {"L_mls(65536, -32768)", [] { return L_mls(65536, -32768); }, -65536, 0},
    {"div_l(0x10000, 2)", [] { return div_l(0x10000, 2); }, 16384, 0},
    {"div_l(0x30000, 2)", [] { return div_l(0x30000, 2); }, 32767, 0},
    {"i_mult(300, 300)", [] { return i_mult(300, 300); }, 24464, 0},
    {"L_mult0(-32768, -32768)", [] { return L_mult0(-32768, -32768); }, 0x40000000, 0},
    {"L_mac0(1, 2, 3)", [] { return L_mac0(1, 2, 3); }, 7, 0},
    {"L_mac0(MAX_32, 1, 1)", [] { return L_mac0(MAX_32, 1, 1); }, MAX_32, 1},
    {"L_msu0(1, 2, 3)", [] { return L_msu0(1, 2, 3); }, -5, 0},
    {"L_msu0(MIN_32, 1, 1)", [] { return L_msu0(MIN_32, 1, 1); }, MIN_32, 1},
    {"LU_shr(0x80000000, 31)", [] { return LU_shr(0x80000000u, 31); }, 1, 0},
    {"LU_shr(1, -4)", [] { return LU_shr(1u, -4); }, 16, 0},
    {"LU_shl(0x80000000, 1)", [] { return LU_shl(0x80000000u, 1); }, 0xffffffffll, 1},
    {"LU_shl(3, 2)", [] { return LU_shl(3u, 2); }, 12, 0},
};

// The checks are EXPECTs, so a failing row is reported under its name and the rows after it still
// run.
TEST(BasicOpTest, StandardResultsAndFlags) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The flags are process-wide and outlive a row. saturate(-40000) ends with Overflow at 1, and
    // the row after it expects 0, so both flags are set afresh for each call.
    Overflow = 0;
    Carry = c.carry_in;
    // Has to stay ahead of the flag checks, because this is where the operator runs and writes the
    // flags they read.
    EXPECT_EQ(c.op(), c.want);
    EXPECT_EQ(Overflow, c.overflow);
    if (c.carry >= 0) {
      EXPECT_EQ(Carry, c.carry);
    }
  }
}

// L_sat turns a flagged result into the saturated value and clears both flags.
TEST(BasicOpTest, SaturationAfterOverflowFollowsCarry) {
  // One direction of overflow. L_add_c(MAX_32, 0) with a carry in leaves Carry 0 and belongs to
  // MAX_32; L_add_c(MIN_32, MIN_32) leaves Carry 1 and belongs to MIN_32.
  struct Row {
    int carry;
    Word32 want;
  };
  for (Row r : {Row{0, MAX_32}, Row{1, MIN_32}}) {
    // Set by hand in place of a wrapping operator, and again on each pass, since L_sat is expected
    // to clear both flags.
    Overflow = 1;
    Carry = r.carry;
    // The argument is arbitrary: once Overflow is set, the result depends on Carry alone.
    EXPECT_EQ(L_sat(123), r.want);
    EXPECT_EQ(Overflow, 0);
    EXPECT_EQ(Carry, 0);
  }
  // With no overflow pending the value must come through unchanged. Setting the flag here keeps
  // this check independent of how the loop left it.
  Overflow = 0;
  EXPECT_EQ(L_sat(123), 123);
}

}  // namespace
