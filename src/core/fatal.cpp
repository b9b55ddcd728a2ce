// Fatal errors and checked allocation: every way the system gives up ends in fatal_exit.
#include "core/fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace {
std::mutex hook_mutex;
fatal_hook_fn hook_function = nullptr;
void *hook_user = nullptr;
// Set while this thread runs the hook: a fatal error raised by the hook itself ends the process directly.
thread_local bool in_hook = false;
thread_local allocation_budget *thread_budget = nullptr;

// Counts a request against the thread's budget, refusing it (before any allocation) past the limit.
void count_allocation(double bytes) {
    allocation_budget *budget = thread_budget;
    if (!budget) return;
    if (budget->taken + bytes > budget->limit) {
        thread_budget = nullptr;
        budget->refuse(*budget, bytes);
        std::abort();  // a refusal that returns would let the allocation through
    }
    budget->taken += bytes;
}

void print_location(const char *file, const char *func, int line) {
    std::fprintf(stderr, "Quillax error location: %s, %s, line #%d\n", file, func, line);
}

}  // namespace

std::string format_text(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

extern "C" void set_fatal_hook(fatal_hook_fn hook, void *user) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook_function = hook;
    hook_user = user;
}

extern "C" void get_fatal_hook(fatal_hook_fn *hook, void **user) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    *hook = hook_function;
    *user = hook_user;
}

extern "C" void fatal_exit(const char *message) {
    thread_budget = nullptr;
    fatal_hook_fn hook = nullptr;
    void *user = nullptr;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = hook_function;
        user = hook_user;
    }
    if (hook && !in_hook) {
        in_hook = true;
        // A hook that throws leaves the guard through this: the next fatal error on the thread sees the hook again.
        struct Reset {
            ~Reset() { in_hook = false; }
        } reset;
        hook(message ? message : "", user);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
}

extern "C" void fatal_error(const char *message, const char *file, const char *func, int line) {
    int saved = errno;
    print_location(file, func, line);
    // A fixed buffer: this is also the path of exhausted memory. The system's reason is added only when there is
    // one ("Success" would say the opposite of what happened).
    char summary[1024];
    const char *text = message ? message : "";
    if (saved == 0) {
        std::snprintf(summary, sizeof summary, "%s", text);
    } else if (*text) {
        std::snprintf(summary, sizeof summary, "%s: %s", text, std::strerror(saved));
    } else {
        std::snprintf(summary, sizeof summary, "%s", std::strerror(saved));
    }
    std::fprintf(stderr, "%s\n", summary);
    fatal_exit(summary);
}

extern "C" void fatal_file_error(const char *path) {
    if (!path) path = "(null)";
    std::fprintf(stderr, "Couldn't open file: %s\n", path);
    char summary[1024];
    std::snprintf(summary, sizeof summary, "Couldn't open file: %s", path);
    fatal_exit(summary);
}

void config_error(const char *format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::string text = "Config file error: " + format_text(format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", text.c_str());
    fatal_exit(text.c_str());
}

void fatal_message(const char *format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", text.c_str());
    fatal_exit(text.c_str());
}

void fatal_at(const char *file, const char *func, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    print_location(file, func, line);
    std::fprintf(stderr, "%s\n", text.c_str());
    fatal_exit(text.c_str());
}

const char *format_size(std::size_t size) {
    static char buffer[32];
    // The unit is chosen on the single-precision value, so a count just below a boundary can take the larger unit.
    float value = static_cast<float>(size);
    if (value < 1024.0f) {
        std::snprintf(buffer, sizeof buffer, "%ld bytes", static_cast<long>(size));
    } else if (value < 1048576.0f) {
        std::snprintf(buffer, sizeof buffer, "%1.1f KiB", static_cast<double>(value / 1024.0f));
    } else if (value < 1073741824.0f) {
        std::snprintf(buffer, sizeof buffer, "%1.1f MiB", static_cast<double>(value / 1048576.0f));
    } else {
        std::snprintf(buffer, sizeof buffer, "%1.1f GiB", static_cast<double>(value / 1073741824.0f));
    }
    return buffer;
}

namespace {
[[noreturn]] void report_failure(const char *verb, const char *message, std::size_t size, const char *file,
                                 const char *func, int line) {
    int saved = errno;
    std::fprintf(stderr, "Failed to %s %s\n", verb, format_size(size));
    errno = saved ? saved : ENOMEM;
    fatal_error(message, file, func, line);
}
}  // namespace

void report_calloc_failure(std::size_t size, const char *file, const char *func, int line) {
    report_failure("calloc", "Calloc error - possibly out of CPU RAM", size, file, func, line);
}
void report_malloc_failure(std::size_t size, const char *file, const char *func, int line) {
    report_failure("malloc", "Malloc error - possibly out of CPU RAM", size, file, func, line);
}
void report_realloc_failure(std::size_t size, const char *file, const char *func, int line) {
    report_failure("realloc", "Realloc error - possibly out of CPU RAM", size, file, func, line);
}

allocation_budget *set_allocation_budget(allocation_budget *budget) {
    allocation_budget *previous = thread_budget;
    thread_budget = budget;
    return previous;
}

void write_initial_values(std::function<void()> write) {
    allocation_budget *budget = thread_budget;
    if (budget && budget->held_writes) budget->held_writes->push_back(std::move(write));
    else write();
}

extern "C" void *calloc_or_exit(size_t count, size_t size, const char *file, const char *func, int line) {
    count_allocation(static_cast<double>(count) * static_cast<double>(size));
    void *p = std::calloc(count, size);
    if (!p) report_calloc_failure(count * size, file, func, line);
    return p;
}

extern "C" void *malloc_or_exit(size_t size, const char *file, const char *func, int line) {
    count_allocation(static_cast<double>(size));
    void *p = std::malloc(size);
    if (!p) report_malloc_failure(size, file, func, line);
    return p;
}

extern "C" void *realloc_or_exit(void *ptr, size_t size, const char *file, const char *func, int line) {
    // A resize to zero bytes releases the block and returns no block: that, too, is a failure. (A budget counts
    // the new size whole: an upper bound.)
    count_allocation(static_cast<double>(size));
    void *p = std::realloc(ptr, size);
    if (!p) report_realloc_failure(size, file, func, line);
    return p;
}
