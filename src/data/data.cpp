// Training data: path lists and names files.
#include "data/data.h"

#include <cstdio>
#include <cstdlib>

#include "core/utils.h"

list *read_path_list(const char *filename) { return read_file_lines(filename); }

char **get_label_names_counted(const char *filename, int *count) {
    list *lines = read_path_list(filename);
    char **names = reinterpret_cast<char **>(list_to_array(lines));
    if (count) *count = lines->size;
    free_list(lines);
    return names;
}

char **get_label_names(const char *filename) { return get_label_names_counted(filename, nullptr); }
