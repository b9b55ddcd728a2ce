// Training data: path lists, names files and the pictures the training loaders read.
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

// A picture a training loader reads, as load_image reads it (c channels, 0: its own; scaled to w x h when both are
// given). One that cannot be read is replaced as load_image replaces it (the "Cannot load image" message, a line
// in bad.list, a stand-in) and counted, so that a trainer can say at its end how many were.
image load_training_image(const char *path, int w, int h, int c);
// The pictures load_training_image has replaced by stand-ins since the process started (any thread).
long replaced_training_images();
