// Internal core utilities: the fatal path, checked allocation and the location macros every module uses.
#pragma once

#include <cstddef>
#include "quillax.h"

namespace qx {
// The module's source path without its extension ("src/utils"), computed at compile time from __FILE__.
template <std::size_t N>
struct ModulePath {
    char text[N]{};
    consteval ModulePath(const char (&file)[N]) {
        std::size_t end = N - 1;
        for (std::size_t i = N - 1; i-- > 0;) {
            if (file[i] == '.') { end = i; break; }
            if (file[i] == '/') break;
        }
        for (std::size_t i = 0; i < end; ++i) text[i] = file[i];
    }
};
template <ModulePath P>
struct ModulePathHolder {
    static constexpr ModulePath value = P;
};
}  // namespace qx

// Location of the call site: module path, function name, line.
#define QX_FILE (qx::ModulePathHolder<qx::ModulePath(__FILE__)>::value.text)
#define QX_LOC QX_FILE, __func__, __LINE__

#define xcalloc(count, size) calloc_or_exit((count), (size), QX_LOC)
#define xmalloc(size) malloc_or_exit((size), QX_LOC)
#define xrealloc(ptr, size) realloc_or_exit((ptr), (size), QX_LOC)
#define QX_FATAL(message) fatal_error((message), QX_LOC)

// Typed forms for C++ callers: count elements of T, zero-filled.
template <typename T>
inline T *calloc_typed(std::size_t count, const char *file, const char *func, int line) {
    return static_cast<T *>(calloc_or_exit(count, sizeof(T), file, func, line));
}
#define xcalloc_t(T, count) calloc_typed<T>((count), QX_LOC)

[[noreturn]] void report_calloc_failure(std::size_t size, const char *file, const char *func, int line);
[[noreturn]] void report_malloc_failure(std::size_t size, const char *file, const char *func, int line);
[[noreturn]] void report_realloc_failure(std::size_t size, const char *file, const char *func, int line);

// Human-readable size ("1023 bytes", "1.0 KiB", ...) in a process-wide buffer that the next call overwrites.
const char *format_size(std::size_t size);

// ---- Line reading ----------------------------------------------------------------------------------------------

#include <cstdio>

// The next line of the file as a new heap string without its line end ("\n" or "\r\n"), or null at end of file.
// Lines of any length are returned whole; the caller releases the string with free.
char *fgetl(FILE *fp);
// Removes every blank, tab, carriage return and line feed anywhere in the string, in place.
void strip_whitespace(char *s);
