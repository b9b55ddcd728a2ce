// The one way the system gives up. Every fatal report (system errors, unopenable files, configuration errors,
// failed allocations, failed writes, failed device calls) prints its own text and then ends in fatal_exit: the
// fatal hook, when one is set, sees the message first, and the process ends with exit status 1.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quillax/core.h"

namespace qx {
// The module's name as messages give it: the top folder and the file name without its extension ("src/utils"
// for src/core/utils.cpp), computed at compile time from __FILE__. The role folders in between are left out so
// that the texts do not change when a module moves between them.
template <std::size_t N>
struct ModulePath {
    char text[N]{};
    consteval ModulePath(const char (&file)[N]) {
        std::size_t end = N - 1, base = 0, top = 0;
        for (std::size_t i = N - 1; i-- > 0;) {
            if (file[i] == '.' && end == N - 1 && base == 0) end = i;
            if (file[i] == '/') { base = i + 1; break; }
        }
        if (end < base) end = N - 1;
        // A build that compiles from paths relative to its folder ("../src/core/utils.cpp": a compiler cache
        // rewrites them so) names the same module: leading "./" and "../" steps are not folders of ours.
        std::size_t first = 0;
        while (first + 1 < base && file[first] == '.' &&
               (file[first + 1] == '/' || (file[first + 1] == '.' && first + 2 < base && file[first + 2] == '/')))
            first += file[first + 1] == '/' ? 2 : 3;
        top = first;
        while (top < N - 1 && file[top] != '/') ++top;
        std::size_t out = 0;
        if (top < base) {  // "top/" then the file name
            for (std::size_t i = first; i <= top; ++i) text[out++] = file[i];
        }
        for (std::size_t i = base; i < end; ++i) text[out++] = file[i];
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
// The location line, then the formatted message (no system error text).
#define QX_FATAL_AT(...) fatal_at(QX_LOC, __VA_ARGS__)

extern "C" {
// Called with the one-line summary of a fatal error (the texts below, without the line end) after it has been
// printed and before the process ends. An embedding interface may throw from it (the caller's half-built records
// are then the catcher's to forget: they leak), or flush its own streams and return; when it returns, the process
// still ends with exit status 1. A fatal error raised inside the hook skips it. Throwing is only safe where the
// fatal error happens on the thread that will catch it, outside parallel regions and kernel launches.
typedef void (*fatal_hook_fn)(const char *message, void *user);

// Installs hook (null removes it) with the pointer it is handed back; callable from any thread.
void set_fatal_hook(fatal_hook_fn hook, void *user);
// The hook installed now and its pointer (null when none), so that a caller can put them back after its own.
void get_fatal_hook(fatal_hook_fn *hook, void **user);

// The end of every fatal path: hands message (already written out by the caller) to the hook, then ends the
// process with exit status 1.
[[noreturn]] void fatal_exit(const char *message);
}

// The text of a printf format and its arguments, however long (args is consumed as vsnprintf consumes it).
std::string format_text(const char *format, va_list args);

// "Config file error: <formatted text>" on standard error (standard output flushed first), then fatal_exit.
[[noreturn]] void config_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The formatted text alone on standard error (standard output flushed first), then fatal_exit: for refusals whose
// text says all a user needs (a command's network or input that does not fit it).
[[noreturn]] void fatal_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "Quillax error location: file, func, line #n", then the formatted message, on standard error; then fatal_exit.
[[noreturn]] void fatal_at(const char *file, const char *func, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Typed forms for C++ callers: count elements of T, zero-filled.
template <typename T>
inline T *calloc_typed(std::size_t count, const char *file, const char *func, int line) {
    return static_cast<T *>(calloc_or_exit(count, sizeof(T), file, func, line));
}
#define xcalloc_t(T, count) calloc_typed<T>((count), QX_LOC)

[[noreturn]] void report_calloc_failure(std::size_t size, const char *file, const char *func, int line);
[[noreturn]] void report_malloc_failure(std::size_t size, const char *file, const char *func, int line);
[[noreturn]] void report_realloc_failure(std::size_t size, const char *file, const char *func, int line);

// Allocations counted against a limit, for a builder that must refuse a too large whole before its parts are made
// real (the network builder: an array becomes memory once it is written, as a layer's random weights are). While a
// budget is set on a thread, each xcalloc, xmalloc and xrealloc of that thread adds its size to `taken` first and,
// when that passes `limit`, calls `refuse` (which must not return) instead of allocating. Any fatal error clears
// the thread's budget, so that a caller who leaves the fatal path by a throw or a long jump leaves none behind.
struct allocation_budget {
    double limit = 0;  // bytes
    double taken = 0;  // bytes counted so far
    void (*refuse)(const allocation_budget &budget, double request) = nullptr;
    int context = 0;  // the caller's own (the network builder: the layer being built)
    // Where write_initial_values keeps its writes, in order, for the owner to run once the whole is known to fit
    // (null: they run at once). Until then the new arrays are untouched zero pages: address space, not memory.
    std::vector<std::function<void()>> *held_writes = nullptr;
};
// Sets the calling thread's budget (null: none) and returns the one it replaces; the caller keeps it alive until it
// puts the previous one back.
allocation_budget *set_allocation_budget(allocation_budget *budget);
// Writes the first values of arrays just allocated (a layer's random weights): at once, or, while the thread's
// budget holds writes, later, when its owner runs them. A write that a later one overwrites must come through here
// too, so that the two keep their order.
void write_initial_values(std::function<void()> write);

// Human-readable size ("1023 bytes", "1.0 KiB", ...) in a process-wide buffer that the next call overwrites.
const char *format_size(std::size_t size);
