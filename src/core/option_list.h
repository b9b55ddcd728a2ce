// Option lists: the key=value lines of a data file or of one configuration section, with typed lookups that
// announce defaults and remember which keys were asked for.
#pragma once

#include "core/list.h"
#include "quillax.h"

// The value of every node of an option list. key is the start of the heap buffer holding the whole line;
// value points into the same buffer (never released by itself), null for a line without "=".
typedef struct option_entry {
    char *key;
    char *value;
    int used;  // 1 once a lookup found the key
} option_entry;

// Appends a new entry (key, value, unused).
void option_insert(list *l, char *key, char *value);
// Splits the line (in place) at its first "=" and inserts key and value; returns 0 and inserts nothing when the
// value is empty, 1 otherwise. A line without "=" is inserted whole as a key without value.
int read_option(char *line, list *options);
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
// Integers are read as atoi reads them (a leading number, the rest ignored); a number outside the int range ends
// the process (status 1) with a configuration error naming the key.
int option_find_int(list *l, const char *key, int def);
int option_find_int_quiet(list *l, const char *key, int def);
// A float lookup stored into an int field (truncated toward zero); a value outside the int range, inf or NaN is a
// configuration error naming the key.
int option_find_float_as_int_quiet(list *l, const char *key, float def);
// The conversions behind the lookups, for lists read entry by entry ("1,2,3"): value is the text at the entry.
int option_value_to_int(const char *key, const char *value);
int option_float_to_int(const char *key, float value);
float option_find_float(list *l, const char *key, float def);
float option_find_float_quiet(list *l, const char *key, float def);
// Lists every entry no lookup asked for on standard error.
void option_unused(list *l);
