// Option lists and data files.
#include "core/option_list.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/fatal.h"
#include "core/utils.h"

// The entry keeps the two pointers as given, without copying the text, so the line buffer must
// live as long as the entry. Duplicate keys are not looked for; lookups settle them by taking the
// first.
void option_insert(list *l, char *key, char *value) {
    option_entry *entry = static_cast<option_entry *>(xmalloc(sizeof(option_entry)));
    entry->key = key;
    entry->value = value;
    entry->used = 0;
    entry->file = nullptr;
    entry->line = 0;
    entry->section = nullptr;
    list_insert(l, entry);
}

int read_option(char *line, list *options) {
    char *value = nullptr;
    // Only the first "=" splits the line: "a=b=c" gives the key "a" and the value "b=c".
    char *eq = std::strchr(line, '=');
    if (eq) {
        *eq = '\0';
        value = eq + 1;
        // An empty value is refused; the caller still sees the key, since the "=" is already gone.
        if (*value == '\0') return 0;
    }
    option_insert(options, line, value);
    return 1;
}

int read_option(char *line, list *options, const char *file, int line_number, const char *section) {
    if (!read_option(line, options)) return 0;
    // The entry just inserted is the last of the list, which is how it is found again to fill in
    // its origin. The section pointer is stored as it is, so the header text must outlive the
    // entry.
    option_entry *entry = static_cast<option_entry *>(options->back->value);
    entry->file = option_file_name(file);
    entry->line = line_number;
    entry->section = section;
    return 1;
}

const char *option_file_name(const char *path) {
    if (!path) return nullptr;
    // Entries keep the name after their reader has returned; the set's nodes never move.
    static std::mutex guard;
    static std::unordered_set<std::string> names;
    std::lock_guard<std::mutex> lock(guard);
    // For a name already in the set, insert adds nothing and returns the existing node, so
    // repeated reads of one file share one pointer.
    return names.insert(path).first->c_str();
}

list *read_data_cfg(const char *filename) {
    FILE *file = open_text_file(filename, "data file");
    list *options = make_list();
    int line_number = 0;
    while (char *line = fgetl(file)) {
        strip_whitespace(line);
        // Counted before blank and comment lines are skipped, so that the numbers in messages
        // match the lines of the file.
        ++line_number;
        if (line[0] == '\0' || line[0] == '#' || line[0] == ';') {
            std::free(line);
            continue;
        }
        // An accepted line now belongs to its entry as the key and must not be freed here. A
        // refused one was not inserted, so it is released after the message, and reading goes on
        // with the next line.
        if (!read_option(line, options, filename, line_number, nullptr)) {
            std::fprintf(stderr, "Config file error line %d, could parse: %s\n", line_number, line);
            std::free(line);
        }
    }
    std::fclose(file);
    return options;
}

// The value is not freed because it points into the key's buffer. Afterwards the nodes still hold
// pointers to released entries, so the list may only be freed, not searched, and strings obtained
// from its lookups are dead too.
void free_list_contents_kvp(list *l) {
    for (list_node *n = l->front; n; n = n->next) {
        option_entry *entry = static_cast<option_entry *>(n->value);
        std::free(entry->key);
        std::free(entry);
    }
}

char *option_find(list *l, const char *key) {
    const option_entry *entry = option_find_entry(l, key);
    return entry ? entry->value : nullptr;
}

char *option_find_str_quiet(list *l, const char *key, const char *def) {
    char *value = option_find(l, key);
    return value ? value : const_cast<char *>(def);
}

char *option_find_str(list *l, const char *key, const char *def) {
    char *value = option_find(l, key);
    if (value) return value;
    if (def) std::fprintf(stderr, "%s: Using default '%s'\n", key, def);
    return const_cast<char *>(def);
}

namespace {

// Where an entry was written, as messages begin: "file, line 3, [net] key" (the parts known).
std::string entry_origin(const option_entry *entry) {
    std::string origin;
    if (entry->file) origin.append(entry->file).append(", line ").append(std::to_string(entry->line)).append(", ");
    if (entry->section) origin.append(entry->section).append(" ");
    return origin.append(entry->key);
}

// The number's text: the value up to a comment mark, which a user may write after the number.
std::string number_text(const char *value) {
    // Without a mark strcspn gives the full length and the whole value is kept. "416 # width"
    // becomes "416 ", whose blank the number readers trim; a value that starts with a mark becomes
    // empty and is refused as not a number.
    const char *end = value + std::strcspn(value, "#;");
    return std::string(value, end);
}

long long read_integer(const option_entry *entry, const std::string &text, integer_range range, const char *what) {
    long long v = 0;
    const number_read status = read_integer_text(text.c_str(), range, &v);
    if (status != number_read::ok)
        option_value_error(entry, "%s%s", what, describe_refusal(text.c_str(), status, range).c_str());
    // Reached only with a number in range, since option_value_error does not return.
    return v;
}

double read_real(const option_entry *entry, const std::string &text, real_range range, const char *what) {
    double v = 0;
    const number_read status = read_real_text(text.c_str(), range, &v);
    if (status != number_read::ok)
        option_value_error(entry, "%s%s", what, describe_refusal(text.c_str(), status, range).c_str());
    return v;
}

// A number for a float field, which holds magnitudes up to FLT_MAX.
float read_float(const option_entry *entry, const std::string &text, real_range range, const char *what) {
    const double v = read_real(entry, text, range, what);
    // The caller's range is checked in double first and may reach far past a float: 1e39 passes
    // kAnyReal but exceeds FLT_MAX, about 3.4e38, and must be stopped before the cast.
    if (std::fabs(v) > FLT_MAX)
        option_value_error(entry, "%s'%s' is out of range: a float holds numbers of size up to %g", what,
                           text.c_str(), static_cast<double>(FLT_MAX));
    return static_cast<float>(v);
}

// The entries of a comma list up to its comment, each with the words that name it in a refusal.
template <typename Read>
void for_each_list_entry(const option_entry *entry, Read read) {
    // The comment is cut off before the split, so commas inside it make no entries.
    const std::string text = number_text(entry->value);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // An empty piece is kept as an entry: "10," splits into "10" and "", and the second is
        // then refused as not a number.
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Reading waits until the split is complete, because the words for a refusal need the total,
    // as in "entry 2 of 4: ".
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string what = "entry " + std::to_string(i + 1) + " of " + std::to_string(parts.size()) + ": ";
        read(parts[i], what.c_str());
    }
}

}  // namespace

void option_value_error(const option_entry *entry, const char *format, ...) {
    // The reason quotes the value as written, however long.
    va_list args;
    va_start(args, format);
    const std::string reason = format_text(format, args);
    // Must come before config_error, after which control does not come back.
    va_end(args);
    config_error("%s: %s", entry_origin(entry).c_str(), reason.c_str());
}

std::string option_list_origin(list *l, const char *section) {
    for (list_node *n = l ? l->front : nullptr; n; n = n->next) {
        const option_entry *entry = static_cast<const option_entry *>(n->value);
        if (entry->file) return std::string(entry->file) + ", " + section;
    }
    return section;
}

option_entry *option_find_entry(list *l, const char *key) {
    for (list_node *n = l->front; n; n = n->next) {
        option_entry *entry = static_cast<option_entry *>(n->value);
        if (std::strcmp(entry->key, key) == 0) {
            // Marked before the value is looked at, so a key without a value counts as used
            // although the caller gets null. The search ends at the first match: a later duplicate
            // is not consulted, even when the first has no value, and stays unmarked for
            // option_unused to list.
            entry->used = 1;
            return entry->value ? entry : nullptr;
        }
    }
    return nullptr;
}

int option_find_int_quiet(list *l, const char *key, int def, integer_range range) {
    const option_entry *entry = option_find_entry(l, key);
    if (!entry) return def;
    // int_part keeps the accepted values within int, so the cast loses nothing even when the
    // caller's range is wider.
    return static_cast<int>(read_integer(entry, number_text(entry->value), int_part(range), ""));
}

int option_find_int(list *l, const char *key, int def, integer_range range) {
    // This first lookup only decides whether the default must be announced; the quiet version
    // searches again and does the reading.
    if (option_find(l, key)) return option_find_int_quiet(l, key, def, range);
    std::fprintf(stderr, "%s: Using default '%d'\n", key, def);
    return def;
}

int option_find_int_quiet(list *l, const char *key, int def) { return option_find_int_quiet(l, key, def, kAnyInt); }

int option_find_int(list *l, const char *key, int def) { return option_find_int(l, key, def, kAnyInt); }

float option_find_float_quiet(list *l, const char *key, float def, real_range range) {
    const option_entry *entry = option_find_entry(l, key);
    if (!entry) return def;
    return read_float(entry, number_text(entry->value), range, "");
}

float option_find_float(list *l, const char *key, float def, real_range range) {
    if (option_find(l, key)) return option_find_float_quiet(l, key, def, range);
    std::fprintf(stderr, "%s: Using default '%lf'\n", key, static_cast<double>(def));
    return def;
}

float option_find_float_quiet(list *l, const char *key, float def) {
    return option_find_float_quiet(l, key, def, kAnyReal);
}

float option_find_float(list *l, const char *key, float def) { return option_find_float(l, key, def, kAnyReal); }

int option_find_float_as_int_quiet(list *l, const char *key, float def, integer_range range) {
    const option_entry *entry = option_find_entry(l, key);
    if (!entry) return static_cast<int>(def);
    // Clamped first, so that the widened bounds below are exact in a double and the truncated
    // result fits an int. For {1, 10} the bounds become 1, closed, and 11, open: 10.9 is accepted
    // and gives 10, while 0.9 and 11 are refused. For {0, 10} the lower bound becomes -1, open, so
    // -0.5 is accepted and gives 0.
    range = int_part(range);
    // Every value that truncates (toward zero) into the range: a bound on the far side of zero from the value's
    // own side takes the fractions up to the next integer.
    const real_range written{range.lo > 0 ? static_cast<double>(range.lo) : static_cast<double>(range.lo) - 1,
                             range.hi < 0 ? static_cast<double>(range.hi) : static_cast<double>(range.hi) + 1,
                             range.lo <= 0, range.hi >= 0};
    const double v = read_real(entry, number_text(entry->value), written, "");
    return static_cast<int>(v);
}

int option_find_float_as_int_quiet(list *l, const char *key, float def) {
    return option_find_float_as_int_quiet(l, key, def, kAnyInt);
}

bool option_find_int_list(list *l, const char *key, integer_range range, std::vector<int> *out) {
    const option_entry *entry = option_find_entry(l, key);
    if (!entry) return false;
    range = int_part(range);
    // Collected apart and moved at the end, so *out is replaced as a whole: what it held before is
    // dropped, not extended.
    std::vector<int> values;
    for_each_list_entry(entry, [&](const std::string &text, const char *what) {
        values.push_back(static_cast<int>(read_integer(entry, text, range, what)));
    });
    *out = std::move(values);
    return true;
}

bool option_find_float_list(list *l, const char *key, real_range range, std::vector<float> *out) {
    const option_entry *entry = option_find_entry(l, key);
    if (!entry) return false;
    std::vector<float> values;
    // Each entry passes both the caller's range and the float limit of read_float; a refusal names
    // the entry's place in the list as well as the key.
    for_each_list_entry(entry, [&](const std::string &text, const char *what) {
        values.push_back(read_float(entry, text, range, what));
    });
    *out = std::move(values);
    return true;
}

// Meaningful only after all lookups on the list are done, since they are what sets the used mark.
void option_unused(list *l) {
    for (list_node *n = l->front; n; n = n->next) {
        option_entry *entry = static_cast<option_entry *>(n->value);
        // A key-only line has no value: print it as empty rather than hand a null to printf.
        if (!entry->used) std::fprintf(stderr, "Unused field: '%s = %s'\n", entry->key, entry->value ? entry->value : "");
    }
}

extern "C" metadata get_metadata(const char *file) {
    list *options = read_data_cfg(file);
    const char *names_file = option_find_str(options, "names", nullptr);
    // "labels" is asked for only when "names" gives no value. The null defaults keep both lookups
    // silent, and the message below covers the case where neither is found.
    if (!names_file) names_file = option_find_str(options, "labels", nullptr);
    metadata m = {0, nullptr};
    int name_count = 0;
    if (names_file) {
        list *lines = read_file_lines(names_file, "names file");
        // The count is taken before the list is freed, because the check against classes comes
        // later.
        name_count = lines->size;
        m.names = reinterpret_cast<char **>(list_to_array(lines));
        free_list(lines);
    } else {
        std::fprintf(stderr, "No names or labels found\n");
    }
    // A missing key gives 2 classes; a value that is present must be at least 1 or the process
    // ends.
    m.classes = option_find_int(options, "classes", 2, kPositiveInt);
    if (names_file) {
        // Only a shortage is fatal: with classes = 80, a file of 79 names ends the process, while
        // one of 81 passes.
        if (name_count < m.classes) {
            // Callers index the names by class id: a short names file would be read past its end.
            std::fprintf(stderr, "Names file %s holds %d names, fewer than classes = %d in %s\n", names_file,
                         name_count, m.classes, file);
            errno = EINVAL;
            QX_FATAL("Too few class names");
        }
        std::printf("Loaded - names_list: %s, classes = %d \n", names_file, m.classes);
    }
    // names_file points into a line buffer of this list, so the release waits until the last
    // message has used it. The entries go before the nodes, which are needed to reach them.
    free_list_contents_kvp(options);
    free_list(options);
    return m;
}
