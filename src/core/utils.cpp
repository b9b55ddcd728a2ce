// Shared helpers: line reading, text, paths, descriptors and command-line arguments.
#include "core/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/number_text.h"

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

namespace {
// The look ahead of open_text_file: a file that names something else (weights, a picture) shows it at once, and
// a cfg, data or names file lies in it whole, so that no binary byte of one reaches a message.
constexpr std::size_t kTextProbeBytes = std::size_t{1} << 20;
constexpr unsigned char kUtf8Mark[] = {0xEF, 0xBB, 0xBF};

// NUL and the control characters that no text file of ours holds (tab, the line and page breaks, escape and the
// old end-of-file mark 0x1A may stand in one).
bool binary_byte(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && c != 0x1A && c != 0x1B;
}
}  // namespace

FILE *open_text_file(const char *filename, const char *kind) {
    FILE *file = std::fopen(filename, "r");
    if (!file) fatal_file_error(filename);
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return file;
    std::vector<unsigned char> head(kTextProbeBytes);
    const std::size_t got = std::fread(head.data(), 1, head.size(), file);
    const std::size_t mark = got >= sizeof kUtf8Mark && std::memcmp(head.data(), kUtf8Mark, sizeof kUtf8Mark) == 0
                                 ? sizeof kUtf8Mark
                                 : 0;
    const auto bad = std::find_if(head.begin() + static_cast<std::ptrdiff_t>(mark),
                                  head.begin() + static_cast<std::ptrdiff_t>(got), binary_byte);
    if (bad != head.begin() + static_cast<std::ptrdiff_t>(got)) {
        std::fclose(file);
        config_error("%s is not a %s: it is binary (byte %td is 0x%02X), not text", filename, kind,
                     bad - head.begin(), static_cast<unsigned>(*bad));
    }
    if (std::fseek(file, static_cast<long>(mark), SEEK_SET) != 0) {
        std::fclose(file);
        fatal_file_error(filename);
    }
    return file;
}

list *read_file_lines(const char *filename, const char *kind, bool skip_blank) {
    FILE *file = open_text_file(filename, kind);
    list *lines = make_list();
    while (char *line = fgetl(file)) {
        if (skip_blank && blank_line(line)) std::free(line);
        else list_insert(lines, line);
    }
    std::fclose(file);
    return lines;
}

bool blank_line(const char *line) { return line[std::strspn(line, " \t\r\n\v\f")] == '\0'; }

namespace {
// Removes, in place, every character for which drop is true; returns the new length.
template <typename Drop>
std::size_t remove_chars_if(char *s, Drop drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; s[i]; ++i) {
        if (!drop(s[i])) s[kept++] = s[i];
    }
    s[kept] = '\0';
    return kept;
}
}  // namespace

void strip_whitespace(char *s) {
    remove_chars_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// ---- Text ------------------------------------------------------------------------------------------------------

char *copy_string(const char *s) {
    if (!s) return nullptr;
    std::size_t n = std::strlen(s) + 1;
    char *copy = static_cast<char *>(xmalloc(n));
    std::memcpy(copy, s, n);
    return copy;
}

void strip_line_breaks_and_tabs(char *s) {
    remove_chars_if(s, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
}

int strip_char(char *s, char bad) {
    return static_cast<int>(remove_chars_if(s, [bad](char c) { return c == bad; }));
}

void trim(char *s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    while (blank(s[begin])) ++begin;
    std::size_t end = begin + std::strlen(s + begin);
    while (end > begin && blank(s[end - 1])) --end;
    std::memmove(s, s + begin, end - begin);
    s[end - begin] = '\0';
}

namespace {
// Copies text into output, cut to capacity - 1 characters and always terminated (nothing for capacity 0).
void copy_cut(const std::string &text, char *output, std::size_t capacity) {
    if (capacity == 0) return;
    std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(output, text.data(), n);
    output[n] = '\0';
}

// Replaces the first occurrence of orig in text; with suffix_only, only when that occurrence ends the text.
void replace_first(std::string &text, const char *orig, const char *rep, bool suffix_only) {
    std::size_t at = text.find(orig);
    if (at == std::string::npos) return;
    std::size_t len = std::strlen(orig);
    if (suffix_only && at + len != text.size()) return;
    text.replace(at, len, rep);
}
}  // namespace

void find_replace(const char *str, const char *orig, const char *rep, char *output, std::size_t capacity) {
    std::string text = str;  // a copy first: output may be str itself
    replace_first(text, orig, rep, false);
    copy_cut(text, output, capacity);
}

extern "C" void find_replace(const char *str, const char *orig, const char *rep, char *output) {
    find_replace(str, orig, rep, output, QX_PATH_BUFFER);
}

void find_replace_suffix(const char *str, const char *orig, const char *rep, char *output, std::size_t capacity) {
    std::string text = str;
    replace_first(text, orig, rep, true);
    copy_cut(text, output, capacity);
}

int count_csv_fields(const char *line) {
    int fields = 1;
    for (const char *c = line; *c; ++c) fields += (*c == ',');
    return fields;
}

list *split_csv_line(char *line) {
    list *fields = make_list();
    bool quoted = false;
    char *start = line;
    for (char *c = line;; ++c) {
        if (*c == '"') {
            quoted = !quoted;
        } else if (*c == '\0' || (*c == ',' && !quoted)) {
            bool last = *c == '\0';
            *c = '\0';
            list_insert(fields, copy_string(start));
            if (last) break;
            start = c + 1;
        }
    }
    return fields;
}

list *split_string(char *s, char delim) {
    list *parts = make_list();
    list_insert(parts, s);
    for (char *c = s; *c; ++c) {
        if (*c == delim) {
            *c = '\0';
            list_insert(parts, c + 1);
        }
    }
    return parts;
}

std::uint32_t hash_string_djb2(const char *s) {
    std::uint32_t hash = 5381;
    for (const char *c = s; *c; ++c) {
        // Characters count as signed bytes, so bytes 128-255 subtract.
        hash = hash * 33u + static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(*c)));
    }
    return hash;
}

int base36_char_to_int(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return c - 87;
}

char int_to_base36_char(int i) {
    if (i == 36) return '.';
    if (i < 10) return static_cast<char>('0' + i);
    return static_cast<char>(i + 87);
}

int is_stream_url(const char *s) { return std::strstr(s, "://") != nullptr; }

extern "C" void free_ptrs(void **ptrs, int n) {
    for (int i = 0; i < n; ++i) std::free(ptrs[i]);
    std::free(ptrs);
}

// ---- Paths -----------------------------------------------------------------------------------------------------

char *path_stem(const char *path) {
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char *after_backslash = std::strrchr(name, '\\');
    if (after_backslash) name = after_backslash + 1;
    std::string stem(name, std::strcspn(name, "."));
    return copy_string(stem.c_str());
}

void image_path_to_label_path(const char *image_path, char *output, std::size_t capacity) {
    static const char *const folders[][2] = {
        {"/images/train2017/", "/labels/train2017/"},
        {"/images/val2017/", "/labels/val2017/"},
        {"/JPEGImages/", "/labels/"},
        {"\\images\\train2017\\", "\\labels\\train2017\\"},
        {"\\images\\val2017\\", "\\labels\\val2017\\"},
        {"\\images\\train2014\\", "\\labels\\train2014\\"},
        {"\\images\\val2014\\", "\\labels\\val2014\\"},
        {"/images/train2014/", "/labels/train2014/"},
        {"/images/val2014/", "/labels/val2014/"},
        {"\\JPEGImages\\", "\\labels\\"},
    };
    static const char *const extensions[] = {".jpg", ".JPG", ".jpeg", ".JPEG", ".png",  ".PNG",
                                             ".bmp", ".BMP", ".ppm",  ".PPM",  ".tiff", ".TIFF"};
    std::string text = image_path;
    for (const auto &f : folders) replace_first(text, f[0], f[1], false);
    trim(text.data());
    text.resize(std::strlen(text.c_str()));
    for (const char *ext : extensions) replace_first(text, ext, ".txt", true);
    copy_cut(text, output, capacity);
    if (capacity == 0) return;

    std::size_t length = std::strlen(output);
    if (length < 5) {
        std::fprintf(stderr, "Label file name is too short: %s \n", output);
        return;
    }
    if (std::strcmp(output + length - 4, ".txt") != 0) {
        std::fprintf(stderr, "Failed to infer label file name (check image extension is supported): %s \n", output);
    }
}

int create_directory(const char *path, int mode) {
    (void)mode;  // the platform's default permissions (as narrowed by the umask) are what callers expect
    return mkdir(path, 0777);
}

// ---- Files and descriptors -------------------------------------------------------------------------------------

int *read_map(const char *filename) {
    int count = 0;
    return read_map_counted(filename, &count);
}

int *read_map_counted(const char *filename, int *count) {
    *count = 0;
    FILE *file = open_text_file(filename, "map file");
    int *map = nullptr;
    std::size_t n = 0;
    while (char *line = fgetl(file)) {
        ++n;
        long long id = 0;
        const number_read status = read_integer_text(line, integer_range{INT_MIN, INT_MAX}, &id);
        if (status != number_read::ok) {
            const std::string why = describe_refusal(line, status, integer_range{INT_MIN, INT_MAX});
            std::free(line);
            std::free(map);
            std::fclose(file);
            config_error("%s, line %zu: %s", filename, n, why.c_str());
        }
        std::free(line);
        map = static_cast<int *>(xrealloc(map, n * sizeof(int)));
        map[n - 1] = static_cast<int>(id);
    }
    std::fclose(file);
    *count = static_cast<int>(n);
    return map;
}

bool read_whole_number(const char *text, long *value) {
    long long v = 0;
    if (read_integer_text(text, integer_range{LONG_MIN, LONG_MAX}, &v) != number_read::ok) return false;
    *value = static_cast<long>(v);
    return true;
}

int *read_class_map(const char *filename, int classes, const char *owner, const char *whose) {
    int count = 0;
    int *map = read_map_counted(filename, &count);
    for (int j = 0; j < classes && j < count; ++j) {
        if (map[j] < 0 || map[j] >= classes) {
            const int bad = map[j];
            std::free(map);
            config_error("%s = %s: line %d holds %d, not a class id 0 to %d", owner, filename, j + 1, bad, classes - 1);
        }
    }
    if (count < classes) {
        std::free(map);
        config_error("%s = %s has %d class ids, fewer than the %s classes = %d", owner, filename, count, whose,
                     classes);
    }
    return map;
}

namespace {
// Moves exactly bytes bytes with read or write, retrying interrupted calls; false when the data ends (a call that
// moves nothing) or a call fails.
template <typename Transfer, typename Byte>
bool transfer_all(int fd, Byte *buffer, std::size_t bytes, Transfer transfer) {
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t n = transfer(fd, buffer + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
bool read_fully(int fd, char *buffer, std::size_t bytes) { return transfer_all(fd, buffer, bytes, ::read); }
bool write_fully(int fd, const char *buffer, std::size_t bytes) { return transfer_all(fd, buffer, bytes, ::write); }
}  // namespace

void read_all(int fd, char *buffer, std::size_t bytes) {
    if (!read_fully(fd, buffer, bytes)) QX_FATAL("read failed");
}

int try_read_all(int fd, char *buffer, std::size_t bytes) { return read_fully(fd, buffer, bytes) ? 0 : 1; }

int try_read_int(int fd) {
    int n = 0;
    if (!read_fully(fd, reinterpret_cast<char *>(&n), sizeof n)) return -1;
    return n;
}

void write_all(int fd, const char *buffer, std::size_t bytes) {
    if (!write_fully(fd, buffer, bytes)) QX_FATAL("write failed");
}

int try_write_all(int fd, const char *buffer, std::size_t bytes) { return write_fully(fd, buffer, bytes) ? 0 : 1; }

void fatal_write_error(const char *path, int error) {
    fatal_message("Cannot write %s: %s", path ? path : "(null)", std::strerror(error));
}

void write_int(int fd, int n) {
    if (!write_fully(fd, reinterpret_cast<const char *>(&n), sizeof n)) QX_FATAL("write failed");
}

// ---- Command-line arguments ------------------------------------------------------------------------------------

void remove_argument(int argc, char **argv, int index) {
    if (index < 0 || index >= argc) return;  // no such entry: nothing to remove, nothing written outside the array
    for (int i = index; i < argc - 1; ++i) argv[i] = argv[i + 1];
    argv[argc - 1] = nullptr;
}

int find_flag_argument(int argc, char **argv, const char *flag) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], flag) == 0) {
            remove_argument(argc, argv, i);
            return 1;
        }
    }
    return 0;
}

char *find_string_argument(int argc, char **argv, const char *name, const char *def) {
    for (int i = 0; i < argc - 1; ++i) {
        if (!argv[i] || std::strcmp(argv[i], name) != 0) continue;
        // Emptied slots only trail the live entries: a name followed by one has no value, like one in the last slot.
        if (!argv[i + 1]) break;
        char *value = argv[i + 1];
        remove_argument(argc, argv, i);
        remove_argument(argc, argv, i);
        return value;
    }
    return const_cast<char *>(def);
}

namespace {
std::string &command_usage() {
    static std::string text;
    return text;
}

// The value after name, or null when the option is absent. A name standing last, or before an emptied slot, has no
// value: for a number that is a refusal, not an absent option (the name would otherwise be read as a position).
const char *find_number_text(int argc, char **argv, const char *name, const std::string &wanted) {
    const char *value = find_string_argument(argc, argv, name, nullptr);
    if (value) return value;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], name) == 0)
            refuse_argument(std::string("option ") + name + ": no value given: it wants " + wanted);
    }
    return nullptr;
}

// The widest range of a float that the caller's range allows: a value must also fit the type it is stored in.
real_range float_range(real_range range) {
    range.lo = std::max<double>(range.lo, -FLT_MAX);
    range.hi = std::min<double>(range.hi, FLT_MAX);
    return range;
}

// '-' and then a letter: an option's name, not a negative number or a path of standard input.
bool looks_like_option(const char *entry) {
    return entry[0] == '-' && (std::isalpha(static_cast<unsigned char>(entry[1])) || entry[1] == '-');
}
}  // namespace

int find_int_argument(int argc, char **argv, const char *name, int def, integer_range range) {
    const char *value = find_number_text(argc, argv, name, describe_range(range));
    return value ? read_int_argument(value, (std::string("option ") + name).c_str(), range) : def;
}

float find_float_argument(int argc, char **argv, const char *name, float def, real_range range) {
    const char *value = find_number_text(argc, argv, name, describe_range(range));
    return value ? static_cast<float>(read_real_argument(value, (std::string("option ") + name).c_str(), range)) : def;
}

int read_int_argument(const char *text, const char *what, integer_range range) {
    long long value = 0;
    const number_read status = read_integer_text(text, int_part(range), &value);
    if (status != number_read::ok) refuse_argument(std::string(what) + ": " + describe_refusal(text, status, range));
    return static_cast<int>(value);
}

double read_real_argument(const char *text, const char *what, real_range range) {
    double value = 0;
    const number_read status = read_real_text(text, float_range(range), &value);
    if (status != number_read::ok) refuse_argument(std::string(what) + ": " + describe_refusal(text, status, range));
    return value;
}

void set_command_usage(const std::string &text) { command_usage() = text; }

void set_command_usage(char **argv, const char *rest) {
    set_command_usage(std::string("usage: ") + argv[0] + " " + argv[1] + " " + rest + "\n");
}

int print_command_usage() {
    std::fflush(stdout);
    std::fputs(command_usage().c_str(), stderr);
    return QX_EXIT_USAGE;
}

void refuse_argument(const std::string &why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(print_command_usage());
}

void warn_unread_arguments(int argc, char **argv, int read) {
    for (int i = 2; i < argc && argv[i]; ++i) {
        if (i >= read && looks_like_option(argv[i])) {
            std::fprintf(stderr, "Warning: %s is not an option of this command: ignored\n", argv[i]);
        } else if (i >= read) {
            std::fprintf(stderr, "Warning: %s is past the last argument this command reads: ignored\n", argv[i]);
        } else if (looks_like_option(argv[i])) {
            std::fprintf(stderr, "Warning: %s is not an option of this command: it is taken as one of its arguments\n",
                         argv[i]);
        }
    }
}

void wait_for_key_if_interactive() {
    if (isatty(STDIN_FILENO)) (void)std::getchar();
}
