// Training data: path lists and names files.
#include "data/data.h"

#include <cstdio>
#include <cstdlib>

#include "core/utils.h"

// A blank line names no picture (the empty line after a list's last path, a gap left by an editor): no road takes
// it for one.
list *read_path_list(const char *filename) { return read_file_lines(filename, "list file", true); }

// Names are indexed by class id: every line counts, a blank one too.
char **get_label_names_counted(const char *filename, int *count) {
    list *lines = read_file_lines(filename, "names file");
    char **names = reinterpret_cast<char **>(list_to_array(lines));
    if (count) *count = lines->size;
    free_list(lines);
    return names;
}

char **get_label_names(const char *filename) { return get_label_names_counted(filename, nullptr); }
