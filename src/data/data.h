// Training data: path lists and names files.
#pragma once

#include "core/list.h"
#include "quillax.h"

// A new list of the file's lines (heap strings without line ends) in file order, blank lines left out; "Couldn't
// open file" and exit 1 when it cannot be opened, a configuration error when it is not text.
list *read_path_list(const char *filename);
// The file's lines as a new array of heap strings (the caller releases each and the array).
char **get_label_names(const char *filename);
// As get_label_names, also storing the number of lines when count is not null.
char **get_label_names_counted(const char *filename, int *count);
