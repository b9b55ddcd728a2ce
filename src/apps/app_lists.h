// The list files the applications read (picture lists, pair lists, the validation lists of the measures) and the
// refusal of a list or records file that holds nothing. A trainer that draws from an empty list has nothing to draw
// (a division by zero, or a crash in the loader), and a measure over one prints 0 or NaN as if it had measured: so
// an unreadable or empty list ends the process at once, through the fatal path, with a message naming the file.
#pragma once

#include <string>
#include <vector>

#include "core/list.h"

// "Nothing to read in <path>: it holds no <what>" on standard error, then the fatal exit (status 1).
[[noreturn]] void refuse_empty_file(const char *path, const char *what);

// The lines of a list file (heap strings, in file order; the caller frees the contents and the list). A file that
// cannot be opened ends the process with "Couldn't open file: <path>"; one without a line that holds anything but
// blanks is refused as empty. The lines are kept as they are: loaders index them by position.
list *read_required_list(const char *path);

// The lines of a list file as strings, refused like read_required_list.
std::vector<std::string> read_required_paths(const char *path);

// A trainer's picture list of which no picture can be read would train on stand-ins alone and report it as a
// success: so unless one of the n listed pictures decodes, "<command>: none of the n pictures listed in <list> can
// be read (...)" ends the process through the fatal path. The pictures are tried in list order up to the first
// that decodes (one picture for a sound list), without the "Cannot load image" messages of training.
void require_a_readable_picture(const char *command, const char *list_file, char *const *paths, int n);

// At a trainer's end: when some pictures could not be read while it trained (each replaced by a stand-in and
// noted in bad.list), "<command>: <count> pictures could not be read and were replaced ..." on standard error.
void report_replaced_pictures(const char *command);
