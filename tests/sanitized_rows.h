// The rows a table-driven numeric sweep walks: all of them in a plain build; under the sanitizers, where each
// checked access of these sweeps costs ten to twenty times more, every other row (the first, the third, ...), so
// that every kernel family and most of its tails still run there, at half the time. The plain build walks them all.
#pragma once

#include <cstddef>
#include <vector>

namespace qxtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

template <class T, std::size_t N>
std::vector<T> sanitized_rows(const T (&rows)[N]) {
    std::vector<T> out;
    for (std::size_t i = 0; i < N; ++i)
        if (!kSanitizedBuild || i % 2 == 0) out.push_back(rows[i]);
    return out;
}

}  // namespace qxtest
