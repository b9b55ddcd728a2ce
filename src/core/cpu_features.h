// Processor features for the host vector paths, detected once per process.
#pragma once

// Marks a function to be built for AVX-512, AVX2 and the base instruction set, the version chosen when the
// library is loaded (an indirect-function dispatcher). Left out under ThreadSanitizer, which instruments the
// dispatcher: it would run during relocation, before the sanitizer's runtime exists, and crash the program at
// load. The versions must give the same results (element-wise arithmetic, copies).
#if defined(__SANITIZE_THREAD__)
#define QX_TARGET_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_TARGET_CLONES
#endif
#endif
#ifndef QX_TARGET_CLONES
#define QX_TARGET_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

// The flags as detected: a path is usable only when the processor has the instructions and the operating
// system saves the wide registers (OSXSAVE and the XCR0 state bits).
struct CpuFeatures {
    bool avx;       // AVX with OS support for the YMM state
    bool fma_avx2;  // FMA and AVX2 (and AVX)
    bool avx512;    // AVX-512F with OS support for the ZMM state
};

// Reads the identification leaves 0, 1 and 7 and XCR0. Pure: no printing, no caching.
CpuFeatures detect_cpu_features();

// First call of each prints " Used AVX \n" / " Not used AVX \n" (resp. " Used FMA & AVX2 \n" /
// " Not used FMA & AVX2 \n") to standard output; detection happens once, thread-safely.
int cpu_has_avx();
int cpu_has_fma_avx2();
int cpu_has_avx512();

// Tests only: force the flags (1 or 0) as if detected, or -1 to leave a flag as detected.
void force_cpu_features(int avx, int fma_avx2, int avx512);
// Tests only: lets the next cpu_has_avx / cpu_has_fma_avx2 call print its line again.
void rearm_cpu_feature_report();
