// Processor feature detection: CPUID leaves plus the operating system's register-state bits.
#include "core/cpu_features.h"

#include <atomic>
#include <cpuid.h>
#include <cstdio>
#include <mutex>

namespace {

unsigned long long read_xcr0() {
    unsigned int eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

std::once_flag detect_once;
CpuFeatures detected{};
std::atomic<int> forced_avx{-1}, forced_fma{-1}, forced_avx512{-1};
// The report lines are printed once per process; a mutex rather than call_once so that tests can re-arm them.
std::mutex report_mutex;
std::atomic<bool> avx_reported{false}, fma_reported{false};

void report_once(std::atomic<bool> &reported, const char *line) {
    if (reported.load(std::memory_order_acquire)) return;  // the common case: no lock on every multiply
    std::lock_guard<std::mutex> lock(report_mutex);
    if (reported.load(std::memory_order_relaxed)) return;
    reported.store(true, std::memory_order_release);
    std::fputs(line, stdout);
}

const CpuFeatures &features() {
    std::call_once(detect_once, [] { detected = detect_cpu_features(); });
    return detected;
}

int pick(const std::atomic<int> &forced, bool value) {
    int f = forced.load(std::memory_order_relaxed);
    return f >= 0 ? f : (value ? 1 : 0);
}

}  // namespace

CpuFeatures detect_cpu_features() {
    CpuFeatures f{};
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return f;
    unsigned int max_leaf = eax;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool osxsave = ecx & (1u << 27);
    const bool avx = ecx & (1u << 28);
    const bool fma = ecx & (1u << 12);
    if (!osxsave) return f;  // without OS support the wide registers are not saved: no vector path at all
    const unsigned long long xcr0 = read_xcr0();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;      // SSE and AVX state
    const bool zmm_state = (xcr0 & 0xe6) == 0xe6;    // plus opmask and both ZMM halves
    bool avx2 = false, avx512f = false;
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        avx2 = ebx & (1u << 5);
        avx512f = ebx & (1u << 16);
    }
    f.avx = avx && ymm_state;
    f.fma_avx2 = f.avx && fma && avx2;
    f.avx512 = f.fma_avx2 && avx512f && zmm_state;
    return f;
}

int cpu_has_avx() {
    int v = pick(forced_avx, features().avx);
    report_once(avx_reported, v ? " Used AVX \n" : " Not used AVX \n");
    return v;
}

int cpu_has_fma_avx2() {
    int v = pick(forced_fma, features().fma_avx2);
    report_once(fma_reported, v ? " Used FMA & AVX2 \n" : " Not used FMA & AVX2 \n");
    return v;
}

int cpu_has_avx512() { return pick(forced_avx512, features().avx512); }

void force_cpu_features(int avx, int fma_avx2, int avx512) {
    forced_avx.store(avx, std::memory_order_relaxed);
    forced_fma.store(fma_avx2, std::memory_order_relaxed);
    forced_avx512.store(avx512, std::memory_order_relaxed);
}

void rearm_cpu_feature_report() {
    std::lock_guard<std::mutex> lock(report_mutex);
    avx_reported = fma_reported = false;
}
