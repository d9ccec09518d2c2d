/* Saturating 16- and 32-bit fixed-point basic operators with the process-wide Overflow and
 * Carry flags. The coding routines do not call them (they expand the arithmetic on plain
 * integers and never touch the flags), except norm_s, which writes no flag. The flags are not
 * protected: a program that uses the flag-writing operators on several threads must serialise
 * those calls itself. */
#ifndef OMBREL_LIBOMBREL_BASIC_OP_H_
#define OMBREL_LIBOMBREL_BASIC_OP_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t Word16;
typedef int32_t Word32;
typedef uint32_t UWord32;
typedef int Flag;

#define MAX_16 ((Word16)0x7fff)
#define MIN_16 ((Word16)-32768)
#define MAX_32 ((Word32)0x7fffffff)
#define MIN_32 ((Word32)(-2147483647 - 1))

extern Flag Overflow;
extern Flag Carry;

Word16 saturate(Word32 L_var1);
Word16 add(Word16 var1, Word16 var2);
Word16 sub(Word16 var1, Word16 var2);
Word16 abs_s(Word16 var1);
Word16 shl(Word16 var1, Word16 var2);
Word16 shr(Word16 var1, Word16 var2);
Word16 mult(Word16 var1, Word16 var2);
Word32 L_mult(Word16 var1, Word16 var2);
Word16 negate(Word16 var1);
Word16 extract_h(Word32 L_var1);
Word32 L_mac(Word32 L_var3, Word16 var1, Word16 var2);
Word32 L_msu(Word32 L_var3, Word16 var1, Word16 var2);
Word32 L_add(Word32 L_var1, Word32 L_var2);
Word32 L_sub(Word32 L_var1, Word32 L_var2);
/* With carry: L_add_c adds Carry in; L_sub_c subtracts the borrow (1 - Carry). Both wrap, and
 * set Carry to the carry out (for L_sub_c: 1 when nothing was borrowed) and Overflow to the
 * signed overflow of the whole operation. */
Word32 L_add_c(Word32 L_var1, Word32 L_var2);
Word32 L_macNs(Word32 L_var3, Word16 var1, Word16 var2);
Word32 L_sub_c(Word32 L_var1, Word32 L_var2);
Word32 L_msuNs(Word32 L_var3, Word16 var1, Word16 var2);
Word32 L_negate(Word32 L_var1);
Word16 mult_r(Word16 var1, Word16 var2);
Word32 L_shr(Word32 L_var1, Word16 var2);
Word32 L_shl(Word32 L_var1, Word16 var2);
Word16 shr_r(Word16 var1, Word16 var2);
Word16 mac_r(Word32 L_var3, Word16 var1, Word16 var2);
Word16 msu_r(Word32 L_var3, Word16 var1, Word16 var2);
Word32 L_deposit_h(Word16 var1);
Word32 L_shr_r(Word32 L_var1, Word16 var2);
Word32 L_abs(Word32 L_var1);
/* After an overflow: MIN_32 when Carry is set, else MAX_32; clears both flags. */
Word32 L_sat(Word32 L_var1);
Word16 norm_s(Word16 var1);
/* Needs 0 <= var1 <= var2 and var2 > 0; any other argument gives 0. */
Word16 div_s(Word16 var1, Word16 var2);
Word16 norm_l(Word32 L_var1);
Word32 L_mls(Word32 L_var1, Word16 var2);
/* Needs L_num >= 0 and den > 0; any other argument gives 0. */
Word16 div_l(Word32 L_num, Word16 den);
Word16 i_mult(Word16 var1, Word16 var2);
Word32 L_mult0(Word16 var1, Word16 var2);
Word32 L_mac0(Word32 L_var3, Word16 var1, Word16 var2);
Word32 L_msu0(Word32 L_var3, Word16 var1, Word16 var2);
UWord32 LU_shr(UWord32 L_var1, Word16 var2);
UWord32 LU_shl(UWord32 L_var1, Word16 var2);

#ifdef __cplusplus
}
#endif

#endif /* OMBREL_LIBOMBREL_BASIC_OP_H_ */
