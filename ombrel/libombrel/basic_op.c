/* Basic operators; see basic_op.h. Intermediate results are computed in 64 bits where a 32-bit
 * expression could overflow, so no operator relies on undefined signed overflow. */
#include "ombrel/libombrel/basic_op.h"

/* Fixed-point operators on 16- and 32-bit words; the saturating ones clamp a result that does not
   fit. Both flags are plain globals: Overflow stays raised until L_sat clears it or L_add_c or
   L_sub_c overwrites it, and Carry links successive calls of those two, so long sums go from the
   lowest word upwards. Compound operators take over the clamping and flags of the simple ones they
   call. */
Flag Overflow = 0;
Flag Carry = 0;

static Word32 sat32(int64_t v) {
  if (v > MAX_32) {
    Overflow = 1;
    return MAX_32;
  }
  if (v < MIN_32) {
    Overflow = 1;
    return MIN_32;
  }
  return (Word32)v;
}

Word16 saturate(Word32 L_var1) {
  if (L_var1 > 0x7fff) {
    Overflow = 1;
    return MAX_16;
  }
  if (L_var1 < -0x8000) {
    Overflow = 1;
    return MIN_16;
  }
  return (Word16)L_var1;
}

Word16 add(Word16 var1, Word16 var2) { return saturate((Word32)var1 + var2); }
Word16 sub(Word16 var1, Word16 var2) { return saturate((Word32)var1 - var2); }

/* -32768 has no positive 16-bit counterpart and becomes 32767; Overflow is left alone, as in
   negate, L_negate and L_abs. */
Word16 abs_s(Word16 var1) {
  if (var1 == MIN_16) return MAX_16;
  return var1 < 0 ? (Word16)-var1 : var1;
}

Word16 shl(Word16 var1, Word16 var2) {
  /* shl and shr hand negative counts to each other. The limit of 16 comes first because -(-32768)
     does not fit a Word16, and 16 already shifts out every bit. */
  if (var2 < 0) return shr(var1, (Word16)(var2 < -16 ? 16 : -var2));
  if (var2 > 15) {
    if (var1 == 0) return 0;
    Overflow = 1;
    return var1 > 0 ? MAX_16 : MIN_16;
  }
  /* Multiplying avoids left-shifting a negative value, which C leaves undefined. */
  Word32 r = (Word32)var1 * (1 << var2);
  if (r != (Word16)r) {
    Overflow = 1;
    return var1 > 0 ? MAX_16 : MIN_16;
  }
  return (Word16)r;
}

Word16 shr(Word16 var1, Word16 var2) {
  if (var2 < 0) return shl(var1, (Word16)(var2 < -16 ? 16 : -var2));
  if (var2 >= 15) return var1 < 0 ? -1 : 0;
  return (Word16)(var1 >> var2);
}

Word16 mult(Word16 var1, Word16 var2) {
  Word32 p = ((Word32)var1 * var2) >> 15;
  return saturate(p);
}

Word32 L_mult(Word16 var1, Word16 var2) {
  Word32 p = (Word32)var1 * var2;
  /* Only -32768 * -32768 gives this product; doubling it would exceed 32 bits. */
  if (p == 0x40000000) {
    Overflow = 1;
    return MAX_32;
  }
  return p * 2;
}

Word16 negate(Word16 var1) { return var1 == MIN_16 ? MAX_16 : (Word16)-var1; }
Word16 extract_h(Word32 L_var1) { return (Word16)(L_var1 >> 16); }

Word32 L_add(Word32 L_var1, Word32 L_var2) { return sat32((int64_t)L_var1 + L_var2); }
Word32 L_sub(Word32 L_var1, Word32 L_var2) { return sat32((int64_t)L_var1 - L_var2); }
Word32 L_mac(Word32 L_var3, Word16 var1, Word16 var2) { return L_add(L_var3, L_mult(var1, var2)); }
Word32 L_msu(Word32 L_var3, Word16 var1, Word16 var2) { return L_sub(L_var3, L_mult(var1, var2)); }

/* The sum wraps instead of clamping, and both flags are overwritten: with Carry 0, -1 + 1 gives 0,
   Carry 1 and Overflow 0. */
Word32 L_add_c(Word32 L_var1, Word32 L_var2) {
  int cin = Carry ? 1 : 0;
  uint64_t u = (uint64_t)(UWord32)L_var1 + (UWord32)L_var2 + (unsigned)cin;
  int64_t s = (int64_t)L_var1 + L_var2 + cin;
  Carry = (u >> 32) != 0;
  Overflow = s > MAX_32 || s < MIN_32;
  return (Word32)(UWord32)u;
}

/* Carry 1 means no borrow, so it must be 1 before the lowest word. Then 3 - 5 gives -2 and Carry
   0, the borrow for the next word. */
Word32 L_sub_c(Word32 L_var1, Word32 L_var2) {
  int cin = Carry ? 1 : 0; /* L_var1 + ~L_var2 + Carry */
  uint64_t u = (uint64_t)(UWord32)L_var1 + (UWord32) ~(UWord32)L_var2 + (unsigned)cin;
  int64_t s = (int64_t)L_var1 - L_var2 - (1 - cin);
  Carry = (u >> 32) != 0;
  Overflow = s > MAX_32 || s < MIN_32;
  return (Word32)(UWord32)u;
}

Word32 L_macNs(Word32 L_var3, Word16 var1, Word16 var2) {
  return L_add_c(L_var3, L_mult(var1, var2));
}
Word32 L_msuNs(Word32 L_var3, Word16 var1, Word16 var2) {
  return L_sub_c(L_var3, L_mult(var1, var2));
}

Word32 L_negate(Word32 L_var1) { return L_var1 == MIN_32 ? MAX_32 : -L_var1; }

Word16 mult_r(Word16 var1, Word16 var2) {
  Word32 p = ((Word32)var1 * var2 + 0x4000) >> 15;
  return saturate(p);
}

Word32 L_shl(Word32 L_var1, Word16 var2) {
  if (var2 <= 0) return L_shr(L_var1, (Word16)(var2 < -32 ? 32 : -var2));
  /* The test precedes each doubling: 0x20000000 by 2 becomes 0x40000000, then clamps to MAX_32. */
  for (; var2 > 0; var2--) {
    if (L_var1 > 0x3fffffff) {
      Overflow = 1;
      return MAX_32;
    }
    if (L_var1 < -0x40000000) {
      Overflow = 1;
      return MIN_32;
    }
    L_var1 *= 2;
  }
  return L_var1;
}

Word32 L_shr(Word32 L_var1, Word16 var2) {
  if (var2 < 0) return L_shl(L_var1, (Word16)(var2 < -32 ? 32 : -var2));
  if (var2 >= 31) return L_var1 < 0 ? -1 : 0;
  return L_var1 >> var2;
}

Word16 shr_r(Word16 var1, Word16 var2) {
  if (var2 > 15) return 0;
  Word16 out = shr(var1, var2);
  /* The last bit shifted out rounds halves upwards: 3 by 1 gives 2, and -3 by 1 gives -2 + 1 = -1. */
  if (var2 > 0 && (var1 & (1 << (var2 - 1)))) out++;
  return out;
}

Word16 mac_r(Word32 L_var3, Word16 var1, Word16 var2) {
  return extract_h(L_add(L_mac(L_var3, var1, var2), 0x8000));
}

Word16 msu_r(Word32 L_var3, Word16 var1, Word16 var2) {
  return extract_h(L_add(L_msu(L_var3, var1, var2), 0x8000));
}

Word32 L_deposit_h(Word16 var1) { return (Word32)((UWord32)(uint16_t)var1 << 16); }

Word32 L_shr_r(Word32 L_var1, Word16 var2) {
  if (var2 > 31) return 0;
  Word32 out = L_shr(L_var1, var2);
  if (var2 > 0 && (L_var1 & ((Word32)1 << (var2 - 1)))) out++;
  return out;
}

Word32 L_abs(Word32 L_var1) {
  if (L_var1 == MIN_32) return MAX_32;
  return L_var1 < 0 ? -L_var1 : L_var1;
}

/* Belongs directly after L_add_c or L_sub_c, whose Carry tells the side: 0x7fffffff + 1 leaves
   Carry 0 and becomes MAX_32. */
Word32 L_sat(Word32 L_var1) {
  if (Overflow) {
    L_var1 = Carry ? MIN_32 : MAX_32;
    Carry = 0;
    Overflow = 0;
  }
  return L_var1;
}

Word16 norm_s(Word16 var1) {
  if (var1 == 0) return 0;
  if (var1 == -1) return 15;
  /* For 0 and -1, handled above, v would be 0 and the loop would never end. */
  Word32 v = var1 < 0 ? ~(Word32)var1 : var1;
  Word16 n = 0;
  while (v < 0x4000) {
    v <<= 1;
    n++;
  }
  return n;
}

Word16 div_s(Word16 var1, Word16 var2) {
  if (var1 < 0 || var2 <= 0 || var1 > var2) return 0;
  if (var1 == 0) return 0;
  if (var1 == var2) return MAX_16;
  Word32 num = var1, den = var2;
  Word16 out = 0;
  /* Long division, one quotient bit a round; num stays below den between rounds. 1 by 2 sets the
     first bit and gives 16384. */
  for (int i = 0; i < 15; i++) {
    out <<= 1;
    num <<= 1;
    if (num >= den) {
      num -= den;
      out++;
    }
  }
  return out;
}

Word16 norm_l(Word32 L_var1) {
  if (L_var1 == 0) return 0;
  if (L_var1 == -1) return 31;
  UWord32 v = L_var1 < 0 ? ~(UWord32)L_var1 : (UWord32)L_var1;
  Word16 n = 0;
  while (v < 0x40000000u) {
    v <<= 1;
    n++;
  }
  return n;
}

/* Scales L_var1 by var2 / 32768, low and high halves separately: 0x10000 by 16384 gives 0x8000. */
Word32 L_mls(Word32 L_var1, Word16 var2) {
  Word32 low = (Word32)(L_var1 & 0xffff) * var2;
  low = L_shr(low, 15);
  return L_mac(low, var2, extract_h(L_var1));
}

Word16 div_l(Word32 L_num, Word16 den) {
  if (L_num < 0 || den <= 0) return 0;
  Word32 L_den = L_deposit_h(den);
  if (L_num >= L_den) return MAX_16;
  /* Halving both keeps the doubled remainder within 31 bits, at the cost of L_num's lowest bit. */
  L_num >>= 1;
  L_den >>= 1;
  Word16 out = 0;
  for (int i = 0; i < 15; i++) {
    out <<= 1;
    L_num <<= 1;
    if (L_num >= L_den) {
      L_num -= L_den;
      out++;
    }
  }
  return out;
}

Word16 i_mult(Word16 var1, Word16 var2) { return (Word16)((Word32)var1 * var2); }
Word32 L_mult0(Word16 var1, Word16 var2) { return (Word32)var1 * var2; }
Word32 L_mac0(Word32 L_var3, Word16 var1, Word16 var2) {
  return L_add(L_var3, L_mult0(var1, var2));
}
Word32 L_msu0(Word32 L_var3, Word16 var1, Word16 var2) {
  return L_sub(L_var3, L_mult0(var1, var2));
}

UWord32 LU_shr(UWord32 L_var1, Word16 var2) {
  if (var2 < 0) return LU_shl(L_var1, (Word16)(var2 < -32 ? 32 : -var2));
  if (var2 >= 32) return 0;
  return L_var1 >> var2;
}

UWord32 LU_shl(UWord32 L_var1, Word16 var2) {
  if (var2 < 0) return LU_shr(L_var1, (Word16)(var2 < -32 ? 32 : -var2));
  for (; var2 > 0; var2--) {
    /* A set top bit would be lost by the next shift: 0x40000000 by 2 clamps to 0xffffffff. */
    if (L_var1 > 0x7fffffffu) {
      Overflow = 1;
      return 0xffffffffu;
    }
    L_var1 <<= 1;
  }
  return L_var1;
}
