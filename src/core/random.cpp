// Random numbers, timing and small statistics over float arrays.
#include "core/random.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/utils.h"

namespace {

// 15-bit linear congruential generator; every thread starts from seed 1, as the C library's rand does.
thread_local uint32_t rand_state = 1;

// Marsaglia's published start values.
thread_local uint32_t xs_x = 123456789, xs_y = 362436069, xs_z = 521288629;

// One Box-Muller draw yields two deviates. `random_normal` returns the cosine one and leaves `s`
// and `a` here, with `ready` set, so the thread's next call can return the sine one without
// drawing.
struct NormalCache {
    bool ready = false;
    double s = 0.0, a = 0.0;
};
thread_local NormalCache normal_cache;

// Injected strong bytes (tests only); the flag keeps the normal path free of the lock.
std::atomic<bool> injection_active{false};
// Guards `injected` and `injected_pos`, which all threads share: injected bytes go to whichever
// thread draws next, while the other generators' state is per thread.
std::mutex injection_mutex;
std::vector<unsigned char> injected;
size_t injected_pos = 0;

// Returns false when the caller must use the system source. The flag may be stale by the time the
// lock is held, so the byte count is checked again under it.
bool take_injected(uint32_t *out) {
    if (!injection_active.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(injection_mutex);
    // `injected_pos` never passes `injected.size()`, so this unsigned subtraction cannot wrap.
    // Fewer than 4 leftover bytes are dropped and end the injection: 10 injected bytes serve two
    // draws and the last 2 are discarded.
    if (injected.size() - injected_pos < sizeof *out) {
        injected.clear();
        injected_pos = 0;
        injection_active.store(false, std::memory_order_release);
        return false;
    }
    std::memcpy(out, injected.data() + injected_pos, sizeof *out);
    injected_pos += sizeof *out;
    return true;
}

// Converting to float rounds to 24 significant bits, so draws from 4294967168 upward become 2^32
// itself and the quotient is exactly 1.
constexpr float two_pow_32 = 4294967296.0f;

}  // namespace

int qx_rand() {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. From state 1 the new
    // state is 1103527590, and its bits 16 to 30 give 16838.
    rand_state = rand_state * 1103515245u + 12345u;
    return static_cast<int>((rand_state >> 16) & 0x7fffu);
}

void qx_srand(unsigned seed) { rand_state = seed; }

void random_strong_inject(const void *bytes, size_t count) {
    std::lock_guard<std::mutex> lock(injection_mutex);
    const auto *b = static_cast<const unsigned char *>(bytes);
    // A null `bytes` adds 0, giving an empty range; the flag below then becomes false and draws go
    // back to the system source.
    injected.assign(b, b + (bytes ? count : 0));
    injected_pos = 0;
    injection_active.store(!injected.empty(), std::memory_order_release);
}

// The words are stored unchanged. At least one must be nonzero, since from three zeros
// `xorshift96_next` yields 0 forever.
void xorshift96_set_state(uint32_t x, uint32_t y, uint32_t z) {
    xs_x = x;
    xs_y = y;
    xs_z = z;
}

void xorshift96_get_state(uint32_t *x, uint32_t *y, uint32_t *z) {
    *x = xs_x;
    *y = xs_y;
    *z = xs_z;
}

// Needed for repeatable tests: a cached deviate would otherwise be returned first, without using
// any injected bytes.
void random_normal_reset() { normal_cache = NormalCache{}; }

uint32_t random_u32_strong() {
    uint32_t value = 0;
    if (take_injected(&value)) return value;
    for (;;) {
        ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value)) return value;
        // A signal can interrupt the call before any bytes arrive, so that case is simply retried.
        if (got < 0 && errno == EINTR) continue;
        return 0;  // a failing source gives 0, never garbage
    }
}

uint64_t random_u64() {
    uint64_t value = 0;
    // Each step keeps only the low byte of a full 32-bit draw, so one result uses eight draws, or
    // 32 injected bytes.
    for (int k = 0; k < 8; ++k) value = (value << 8) | (random_u32_strong() & 0xffu);
    return value;
}

uint32_t xorshift96_next() {
    xs_x ^= xs_x << 16;
    xs_x ^= xs_x >> 5;
    xs_x ^= xs_x << 1;
    // The scrambled first word is saved before the words move down by one. The last line then
    // mixes it with the old second and third words, which by that point sit in `xs_x` and `xs_y`.
    uint32_t t = xs_x;
    xs_x = xs_y;
    xs_y = xs_z;
    xs_z = t ^ xs_x ^ xs_y;
    return xs_z;
}

float uniform_from_unit(float min, float max, float u) {
    if (min > max) std::swap(min, max);
    return u * (max - min) + min;
}

float random_uniform(float min, float max) {
    if (min > max) std::swap(min, max);
    // The two draws are separate statements so that their order is fixed and a seed gives the same
    // value everywhere. The combined maximum, 32767 * 32768 + 32767 = 1073741823, still fits an
    // int.
    int high = qx_rand();
    int low = qx_rand();
    int r = high * 32768 + low;
    // 1073676288 is 32767 * 32767, so u can reach 1.000061: clamp so that (int)random_uniform(0, n) < n + 1
    // holds and the value never leaves the bounds.
    float u = static_cast<float>(r) / 1073676288.0f;
    float v = u * (max - min) + min;
    if (v > max) v = max;
    if (v < min) v = min;
    return v;
}

float random_unit_float_strong() { return static_cast<float>(random_u32_strong()) / two_pow_32; }

float random_unit_float_fast() { return static_cast<float>(xorshift96_next()) / two_pow_32; }

float random_uniform_strong(float min, float max) { return uniform_from_unit(min, max, random_unit_float_strong()); }

namespace {
// min + r mod (max - min + 1) on unsigned 32-bit values; the full 32-bit span (where that count wraps to 0)
// takes the raw value.
int int_in_range(int min, int max, uint32_t r) {
    if (max < min) std::swap(min, max);
    // Unsigned subtraction gives the right count even where max - min would overflow an int. For
    // -2 to 3 the span is 6, so r = 10 gives offset 4 and the result 2.
    uint32_t span = static_cast<uint32_t>(max) - static_cast<uint32_t>(min) + 1u;
    uint32_t offset = span ? r % span : r;
    return static_cast<int>(static_cast<uint32_t>(min) + offset);
}
}  // namespace

int random_int(int min, int max) { return int_in_range(min, max, random_u32_strong()); }

int random_int_fast(int min, int max) { return int_in_range(min, max, xorshift96_next()); }

float random_normal() {
    NormalCache &c = normal_cache;
    if (c.ready) {
        c.ready = false;
        return static_cast<float>(std::sqrt(c.s) * std::sin(c.a));
    }
    c.ready = true;
    double u1 = random_u32_strong() / 4294967296.0;
    // A draw of 0 would make the logarithm infinite; this floor limits the deviate's size to about
    // 21.5.
    if (u1 < 1e-100) u1 = 1e-100;
    c.s = -2.0 * std::log(u1);
    c.a = random_u32_strong() / 4294967296.0 * 2.0 * 3.141592653589793;
    return static_cast<float>(std::sqrt(c.s) * std::cos(c.a));
}

float random_scale(float s) {
    // With s = 1.5, v lies in 1 to 1.5 and the result in about 0.67 to 1.5. The second draw
    // decides only whether to invert.
    float v = random_uniform_strong(1, s);
    if (random_u32_strong() % 2) return v;
    return 1.0f / v;
}

double random_unit_double() {
    double v;
    do {
        int a = qx_rand();
        int b = qx_rand();
        int c = qx_rand();
        // The last draw, `c`, supplies the highest bits and `a` the lowest. All 45 bits fit a
        // double's 53-bit mantissa, so nothing is rounded and the largest value is 1 - 2^-45.
        v = ((a / 32768.0 + b) / 32768.0 + c) / 32768.0;
    } while (v >= 1.0);
    return v;
}

unsigned random_below(unsigned n) { return static_cast<unsigned>(n * random_unit_double()); }

int *random_index_order(int min, int max) {
    int count = max - min;
    // An empty or reversed range still returns a real one-element array holding 0, so the caller
    // gets something to free, not null.
    if (count <= 0) return xcalloc_t(int, 1);
    int *order = xcalloc_t(int, count);
    for (int i = 0; i < count; ++i) order[i] = min + i;
    // Positions are counted from min, so a range that does not start at 0 stays inside the array.
    for (int i = min; i < max - 1; ++i) {
        int pos = i - min;
        // Picks from the positions not yet fixed, the current one included. For min 5 and max 8,
        // the first step chooses among positions 0 to 2 and the second among 1 and 2.
        int other = pos + qx_rand() % (max - i);
        std::swap(order[pos], order[other]);
    }
    return order;
}

void shuffle(void *array, size_t n, size_t size) {
    if (n < 2) return;
    auto *bytes = static_cast<unsigned char *>(array);
    auto *swap = static_cast<unsigned char *>(xcalloc(1, size));
    for (size_t i = 0; i + 1 < n; ++i) {
        size_t r = static_cast<size_t>(random_int(0, 32767));
        // Maps r onto i to n - 1. With 5 elements left the divisor is 32767 / 5 + 1 = 6554, so r =
        // 32767 gives offset 4; the + 1 keeps the offset below the number left and the divisor
        // above 0 when more than 32767 remain.
        size_t j = i + r / (32767 / (n - i) + 1);
        std::memcpy(swap, bytes + j * size, size);
        std::memcpy(bytes + j * size, bytes + i * size, size);
        std::memcpy(bytes + i * size, swap, size);
    }
    std::free(swap);
}

void shuffle_in_parts(void *array, size_t n, size_t size, int parts) {
    auto *bytes = static_cast<unsigned char *>(array);
    for (int i = 0; i < parts; ++i) {
        // Multiplying before dividing makes each part end where the next begins, with the
        // remainder spread out: 10 elements in 3 parts split at 0, 3, 6 and 10.
        size_t begin = n * i / parts;
        size_t end = n * (i + 1) / parts;
        shuffle(bytes + begin * size, end - begin, size);
    }
}

int sample_index(float *p, int n) {
    array_scale(p, n, 1.0f / array_sum(p, n));
    // Walks down the cumulative sum: weights 1 and 3 become 0.25 and 0.75, and r = 0.3 leaves 0.05
    // after index 0, so index 1 is chosen.
    float r = random_uniform(0, 1);
    for (int i = 0; i < n; ++i) {
        r -= p[i];
        if (r <= 0) return i;
    }
    // Reached when rounding leaves the scaled weights summing to slightly less than r.
    return n - 1;
}

int sample_index_rotated(float *p, int n) { return sample_index(p, n); }

int top_max_index(const float *a, int n, int k) {
    if (n <= 0 || k <= 0) return -1;
    std::vector<float> values(k, 0.0f);
    std::vector<int> indexes(k, -1);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < k; ++j) {
            if (a[i] > values[j]) {
                values[j] = a[i];
                indexes[j] = i;
                break;
            }
        }
    }
    // Slots fill from the front, so the positive ones are a prefix.
    int filled = 0;
    while (filled < k && values[filled] > 0) ++filled;
    if (filled == 0) return -1;
    return indexes[random_int(0, filled - 1)];
}

float clock_to_seconds(clock_t ticks) { return static_cast<float>(ticks) / static_cast<float>(CLOCKS_PER_SEC); }

double current_time_seconds() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    // Whole seconds and the microsecond remainder are converted separately, then added.
    return static_cast<double>(us / 1000000) + static_cast<double>(us % 1000000) * 0.000001;
}

float array_sum(const float *a, int n) {
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += a[i];
    return sum;
}

float array_mean(const float *a, int n) { return array_sum(a, n) / n; }

float array_variance(const float *a, int n) {
    float mean = array_mean(a, n);
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += (a[i] - mean) * (a[i] - mean);
    // Divides by n, not n - 1: this is the population variance.
    return sum / n;
}

namespace {
float sum_of_squares(const float *a, int n) {
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += a[i] * a[i];
    return sum;
}
}  // namespace

float array_rms(const float *a, int n) { return std::sqrt(sum_of_squares(a, n) / n); }

float array_magnitude(const float *a, int n) { return std::sqrt(sum_of_squares(a, n)); }

// Only a mask value of exactly 1 leaves an element out; any other value keeps it.
float array_magnitude_unmasked(const float *a, int n, const int *mask) {
    float sum = 0;
    for (int i = 0; i < n; ++i)
        if (mask[i] != 1) sum += a[i] * a[i];
    return std::sqrt(sum);
}

float strided_distance(const float *a, const float *b, int n, int stride) {
    float sum = 0;
    for (int i = 0; i < n; i += stride) {
        double d = a[i] - b[i];
        sum = static_cast<float>(sum + d * d);
    }
    return std::sqrt(sum);
}

void standardize_array(float *a, int n) {
    float mean = array_mean(a, n);
    // Mean and deviation are both taken before the loop, because it overwrites the values they are
    // computed from.
    float sd = std::sqrt(array_variance(a, n));
    for (int i = 0; i < n; ++i) a[i] = (a[i] - mean) / sd;
}

void print_array_statistics(const float *a, int n) {
    std::printf("MSE: %.6f, Mean: %.6f, Variance: %.6f\n", array_rms(a, n), array_mean(a, n), array_variance(a, n));
}

namespace {
// The strict comparison keeps the lowest index among equal maxima; an empty array gives -1.
template <typename T>
int argmax(const T *a, int n) {
    if (n <= 0) return -1;
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (a[i] > a[best]) best = i;
    return best;
}
}  // namespace

int array_argmax(const float *a, int n) { return argmax(a, n); }
int int_array_argmax(const int *a, int n) { return argmax(a, n); }

// Keeps `index` ordered by descending value while scanning, with -1 marking free slots, so slots
// beyond n stay -1. Equal values keep their input order.
extern "C" void top_k(const float *a, int n, int k, int *index) {
    for (int j = 0; j < k; ++j) index[j] = -1;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < k; ++j) {
            if (index[j] < 0 || a[i] > a[index[j]]) {
                // Shifts from the back so no entry is overwritten before it is copied; the last
                // one drops out. For values 2, 5, 3 and k = 2, the list goes 0, then 1 0, then 1
                // 2.
                for (int m = k - 1; m > j; --m) index[m] = index[m - 1];
                index[j] = i;
                break;
            }
        }
    }
}

void mean_of_arrays(float **arrays, int m, int n, float *out) {
    for (int j = 0; j < n; ++j) out[j] = 0;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) out[j] += arrays[i][j];
    for (int j = 0; j < n; ++j) out[j] /= m;
}

void array_scale(float *a, int n, float s) {
    for (int i = 0; i < n; ++i) a[i] *= s;
}

void array_add(float *a, int n, float s) {
    for (int i = 0; i < n; ++i) a[i] += s;
}

int array_has_inf(const float *a, int n) {
    // A negative n is treated as empty, since the end pointer would otherwise lie before the
    // start.
    return std::any_of(a, a + std::max(n, 0), [](float v) { return std::isinf(v); });
}

int array_has_nan(const float *a, int n) {
    return std::any_of(a, a + std::max(n, 0), [](float v) { return std::isnan(v); });
}

int find_int_in_array(const int *a, int value, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] == value) return i;
    return -1;
}

float **one_hot_encode(const float *labels, int n, int k) {
    float **rows = xcalloc_t(float *, n);
    for (int i = 0; i < n; ++i) {
        // Labels come from data files: one outside the row would write past it.
        if (!(labels[i] >= 0 && labels[i] < k)) {
            char message[128];
            std::snprintf(message, sizeof message, "one_hot_encode: label %g of row %d is not in 0..%d",
                          static_cast<double>(labels[i]), i, k - 1);
            QX_FATAL(message);
        }
        rows[i] = xcalloc_t(float, k);
        // The cast drops any fraction, so a label of 2.7 sets column 2. Written as a negated range
        // test, the check above also rejects NaN, which fails both comparisons.
        rows[i][static_cast<int>(labels[i])] = 1;
    }
    return rows;
}

void print_float_matrix(int rows, int cols, const float *values) {
    for (int i = 0; i < rows; ++i) {
        std::printf("%d ", i + 1);
        for (int j = 0; j < cols; ++j) std::printf("%2.4f, ", values[i * cols + j]);
        std::printf("\n");
    }
    std::printf("\n");
}

float clamp_float(float min, float max, float value) {
    if (value < min) return min;
    if (value > max) return max;
    return value;
}

// The value comes first here but last in `clamp_float`, so the two calls are not interchangeable.
int clamp_int(int value, int min, int max) {
    if (value < min) return min;
    if (value > max) return max;
    return value;
}

// The box's x and y are its centre. With x = 0.9, box width 0.4 and an image 100 wide, left is 70
// and right 110, which clipping lowers to 99, the last pixel column.
box_corners box_to_clipped_corners(box b, int w, int h, int clip) {
    box_corners c{(b.x - b.w / 2) * w, (b.x + b.w / 2) * w, (b.y - b.h / 2) * h, (b.y + b.h / 2) * h};
    if (clip) {
        if (c.left < 0) c.left = 0;
        if (c.top < 0) c.top = 0;
        if (c.right > w - 1) c.right = static_cast<float>(w - 1);
        if (c.bottom > h - 1) c.bottom = static_cast<float>(h - 1);
    }
    return c;
}
