// Option lists: the key=value lines of a data file or of one configuration section, with typed lookups that
// announce defaults and remember which keys were asked for.
#pragma once

#include <string>
#include <vector>

#include "core/list.h"
#include "core/number_text.h"
#include "quillax.h"

// The value of every node of an option list. key is the start of the heap buffer holding the whole line;
// value points into the same buffer (never released by itself), null for a line without "=".
typedef struct option_entry {
    char *key;
    char *value;
    int used;  // 1 once a lookup found the key
    // Where the line was written, for the messages that refuse its value: the file (a name that lives as long as
    // the process), the line number in it and the section's header ("[net]", owned by the section; null in a data
    // file). An entry inserted by code has no file and line 0.
    const char *file;
    int line;
    const char *section;
} option_entry;

// Appends a new entry (key, value, unused) of no file.
void option_insert(list *l, char *key, char *value);
// Splits the line (in place) at its first "=" and inserts key and value; returns 0 and inserts nothing when the
// value is empty, 1 otherwise. A line without "=" is inserted whole as a key without value.
int read_option(char *line, list *options);
// The same for a line of a file: the entry remembers the file (named through option_file_name), the line number
// and the section header.
int read_option(char *line, list *options, const char *file, int line_number, const char *section);
// A copy of a file name that lives as long as the process (one per distinct name), for option entries that
// outlive the reader's own copy of the name.
const char *option_file_name(const char *path);
// A new option list with the key=value lines of a data file; "Couldn't open file" and exit 1 when it cannot be
// opened.
list *read_data_cfg(const char *filename);
// For every entry: releases its line buffer and the entry record; keeps the nodes.
void free_list_contents_kvp(list *l);

// The value of the first entry whose key matches exactly, marking it used; null when absent or without value.
char *option_find(list *l, const char *key);
// The found value, else the default (announced on standard error when it is not null). The default is returned
// as given and must not be modified through the result.
char *option_find_str(list *l, const char *key, const char *def);
char *option_find_str_quiet(list *l, const char *key, const char *def);
// Numeric lookups. A value is read whole (blanks around it aside; a comment after "#" or ";" is not part of it):
// it must be one number of the lookup's type, finite, within the range given (without a range: any int, or any
// number a float holds). Anything else ends the process (status 1) with a configuration error naming the file,
// the line, the section and the key, and what was wanted. A missing key gives the default, which is not checked.
int option_find_int(list *l, const char *key, int def, integer_range range);
int option_find_int_quiet(list *l, const char *key, int def, integer_range range);
int option_find_int(list *l, const char *key, int def);
int option_find_int_quiet(list *l, const char *key, int def);
float option_find_float(list *l, const char *key, float def, real_range range);
float option_find_float_quiet(list *l, const char *key, float def, real_range range);
float option_find_float(list *l, const char *key, float def);
float option_find_float_quiet(list *l, const char *key, float def);
// A number stored into an int field: the value may have a fraction, which is cut off (toward zero); the range
// applies to the value as written.
int option_find_float_as_int_quiet(list *l, const char *key, float def, integer_range range);
int option_find_float_as_int_quiet(list *l, const char *key, float def);
// Comma lists of numbers ("10,13,16,30"; the list ends at a comment): every entry is read as above. False, with
// *out left alone, when the key is absent.
bool option_find_int_list(list *l, const char *key, integer_range range, std::vector<int> *out);
bool option_find_float_list(list *l, const char *key, real_range range, std::vector<float> *out);
// The first entry whose key matches, marked used (null when absent or without value); and the configuration error
// for a value of it, which names the entry's file, line, section and key before the reason.
option_entry *option_find_entry(list *l, const char *key);
[[noreturn]] void option_value_error(const option_entry *entry, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Where a section was written ("cfg/x.cfg, [net]"), for a refusal of several of its keys together: the file of its
// entries, or the section's header alone when no entry has a file (or the list is empty).
std::string option_list_origin(list *l, const char *section);

// The ranges most keys use.
constexpr integer_range kAnyInt{-2147483648LL, 2147483647LL};
constexpr integer_range kFlag{0, 1};
constexpr integer_range kNonNegativeInt{0, 2147483647LL};
constexpr integer_range kPositiveInt{1, 2147483647LL};
constexpr real_range kAnyReal{-1.7976931348623157e308, 1.7976931348623157e308};
constexpr real_range kNonNegativeReal{0, 1.7976931348623157e308};
constexpr real_range kPositiveReal{0, 1.7976931348623157e308, true};
constexpr real_range kUnitReal{0, 1};
// Lists every entry no lookup asked for on standard error.
void option_unused(list *l);
