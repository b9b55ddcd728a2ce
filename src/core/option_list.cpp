// Option lists and data files.
#include "core/option_list.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "core/utils.h"

void option_insert(list *l, char *key, char *value) {
    option_entry *entry = static_cast<option_entry *>(xmalloc(sizeof(option_entry)));
    entry->key = key;
    entry->value = value;
    entry->used = 0;
    list_insert(l, entry);
}

int read_option(char *line, list *options) {
    char *value = nullptr;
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

list *read_data_cfg(const char *filename) {
    FILE *file = open_text_file(filename, "data file");
    list *options = make_list();
    int line_number = 0;
    while (char *line = fgetl(file)) {
        strip_whitespace(line);
        ++line_number;
        if (line[0] == '\0' || line[0] == '#' || line[0] == ';') {
            std::free(line);
            continue;
        }
        if (!read_option(line, options)) {
            std::fprintf(stderr, "Config file error line %d, could parse: %s\n", line_number, line);
            std::free(line);
        }
    }
    std::fclose(file);
    return options;
}

void free_list_contents_kvp(list *l) {
    for (list_node *n = l->front; n; n = n->next) {
        option_entry *entry = static_cast<option_entry *>(n->value);
        std::free(entry->key);
        std::free(entry);
    }
}

char *option_find(list *l, const char *key) {
    for (list_node *n = l->front; n; n = n->next) {
        option_entry *entry = static_cast<option_entry *>(n->value);
        if (std::strcmp(entry->key, key) == 0) {
            entry->used = 1;
            return entry->value;
        }
    }
    return nullptr;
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
// A value that does not fit the field it is read into: the file asks for something no build can hold, and a
// silently wrapped or clamped number would build a different network than the one written.
[[noreturn]] void out_of_range(const char *key, const char *value) {
    config_error("%s = %s is out of range (integers are %d to %d)", key, value, INT_MIN, INT_MAX);
}
}  // namespace

int option_value_to_int(const char *key, const char *value) {
    // The leading number as atoi reads it (blanks, a sign, digits; the rest ignored), but counted wide enough to
    // see a value past the int range instead of wrapping it.
    char *end = nullptr;
    errno = 0;
    const long long n = std::strtoll(value, &end, 10);
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) out_of_range(key, value);
    return static_cast<int>(n);
}

int option_float_to_int(const char *key, float value) {
    // Truncation toward zero of a value outside the int range (or of inf and NaN) has no defined result.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
        out_of_range(key, text);
    }
    return static_cast<int>(value);
}

int option_find_int_quiet(list *l, const char *key, int def) {
    char *value = option_find(l, key);
    return value ? option_value_to_int(key, value) : def;
}

int option_find_int(list *l, const char *key, int def) {
    char *value = option_find(l, key);
    if (value) return option_value_to_int(key, value);
    std::fprintf(stderr, "%s: Using default '%d'\n", key, def);
    return def;
}

int option_find_float_as_int_quiet(list *l, const char *key, float def) {
    return option_float_to_int(key, option_find_float_quiet(l, key, def));
}

float option_find_float_quiet(list *l, const char *key, float def) {
    char *value = option_find(l, key);
    return value ? static_cast<float>(std::atof(value)) : def;
}

float option_find_float(list *l, const char *key, float def) {
    char *value = option_find(l, key);
    if (value) return static_cast<float>(std::atof(value));
    std::fprintf(stderr, "%s: Using default '%lf'\n", key, static_cast<double>(def));
    return def;
}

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
    if (!names_file) names_file = option_find_str(options, "labels", nullptr);
    metadata m = {0, nullptr};
    int name_count = 0;
    if (names_file) {
        list *lines = read_file_lines(names_file, "names file");
        name_count = lines->size;
        m.names = reinterpret_cast<char **>(list_to_array(lines));
        free_list(lines);
    } else {
        std::fprintf(stderr, "No names or labels found\n");
    }
    m.classes = option_find_int(options, "classes", 2);
    if (names_file) {
        if (name_count < m.classes) {
            // Callers index the names by class id: a short names file would be read past its end.
            std::fprintf(stderr, "Names file %s holds %d names, fewer than classes = %d in %s\n", names_file,
                         name_count, m.classes, file);
            errno = EINVAL;
            QX_FATAL("Too few class names");
        }
        std::printf("Loaded - names_list: %s, classes = %d \n", names_file, m.classes);
    }
    free_list_contents_kvp(options);
    free_list(options);
    return m;
}
