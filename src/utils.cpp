// Fatal errors and checked allocation: the one way the system gives up.
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" void fatal_error(const char *message, const char *file, const char *func, int line) {
    int saved = errno;
    std::fprintf(stderr, "Quillax error location: %s, %s, line #%d\n", file, func, line);
    errno = saved;
    std::perror(message);
    std::exit(1);
}

extern "C" void fatal_file_error(const char *path) {
    std::fprintf(stderr, "Couldn't open file: %s\n", path);
    std::exit(1);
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

extern "C" void *calloc_or_exit(size_t count, size_t size, const char *file, const char *func, int line) {
    void *p = std::calloc(count, size);
    if (!p) report_calloc_failure(count * size, file, func, line);
    return p;
}

extern "C" void *malloc_or_exit(size_t size, const char *file, const char *func, int line) {
    void *p = std::malloc(size);
    if (!p) report_malloc_failure(size, file, func, line);
    return p;
}

extern "C" void *realloc_or_exit(void *ptr, size_t size, const char *file, const char *func, int line) {
    // A resize to zero bytes releases the block and returns no block: that, too, is a failure.
    void *p = std::realloc(ptr, size);
    if (!p) report_realloc_failure(size, file, func, line);
    return p;
}

// ---- Line reading ----------------------------------------------------------------------------------------------

char *fgetl(FILE *fp) {
    if (std::feof(fp)) return nullptr;
    char *line = nullptr;
    std::size_t capacity = 0;
    errno = 0;
    // The reader's own byte count is the length: a NUL inside the line must not shorten what we look at.
    ssize_t read = getline(&line, &capacity, fp);
    if (read < 0) {
        int failure = errno;
        std::free(line);
        if (failure == ENOMEM) report_malloc_failure(capacity ? capacity * 2 : 120, QX_LOC);
        return nullptr;
    }
    std::size_t length = static_cast<std::size_t>(read);
    // A carriage return second to last ends the line there, whether or not a line feed follows it.
    if (length >= 2 && line[length - 2] == '\r') {
        line[length - 2] = '\0';
    } else if (length >= 1 && line[length - 1] == '\n') {
        line[length - 1] = '\0';
    }
    return line;
}

void strip_whitespace(char *s) {
    std::size_t kept = 0;
    for (std::size_t i = 0; s[i]; ++i) {
        char c = s[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s[kept++] = c;
    }
    s[kept] = '\0';
}
