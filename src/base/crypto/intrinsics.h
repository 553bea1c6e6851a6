// Internal: the x86 intrinsics, for the files whose functions pick instruction sets with
// __attribute__((target)), and the means those functions use to leave no key or keystream words
// behind in registers. Include it only from .cc files.
#pragma once

#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 flags the deliberately undefined pass-through operands inside its own intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

// Zeroes zmm16..31, which LK_CLEAR_REGS leaves as they are; the last statement of a function built
// for AVX-512 (the "memory" clobber keeps the function's stores before it).
#define LK_CLEAR_ZMM_HIGH()                                                                   \
  asm volatile(                                                                               \
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"              \
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"              \
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"              \
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"              \
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"              \
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"              \
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"              \
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::               \
          : "memory", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", \
            "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31")
#endif

// Zeroes, on return, the call-clobbered registers (vector ones included) the function used.
#if defined(__has_attribute)
#if __has_attribute(zero_call_used_regs)
#define LK_CLEAR_REGS __attribute__((zero_call_used_regs("used")))
#endif
#endif
#ifndef LK_CLEAR_REGS
#define LK_CLEAR_REGS
#endif
