// Internal core utilities: the fatal path (core/fatal.h, included here for every module) and the shared line,
// text, path, descriptor and command-line helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/fatal.h"
#include "core/list.h"
#include "core/number_text.h"
#include "quillax.h"

// ---- Line reading ----------------------------------------------------------------------------------------------

// The next line of the file as a new heap string without its line end ("\n" or "\r\n"), or null at end of file.
// Lines of any length are returned whole; the caller releases the string with free.
char *fgetl(FILE *fp);
// Removes every blank, tab, carriage return and line feed anywhere in the string, in place.
void strip_whitespace(char *s);
// Opens a text file that is read line by line (a cfg, data, names, list, tree, map or CSV file, a token table) at
// its text: past a UTF-8 byte-order mark, which some editors write at the start. A file that cannot be opened ends
// the process ("Couldn't open file: <path>"); one whose first MiB holds a byte no text holds (NUL, or a control
// character other than tab, line and page breaks and escape: a weights file or a picture named in its place) is a
// configuration error that names it as not a <kind>, without echoing its bytes. Pipes and devices are opened as
// they are (they cannot be looked at ahead).
FILE *open_text_file(const char *filename, const char *kind);
// A new list of the file's lines (heap strings from fgetl) in file order, the file opened by open_text_file as a
// <kind>; with skip_blank, lines of nothing but blanks are left out. The reader of names files, path lists and leaf
// lists, kept here so that core needs nothing from the data modules.
list *read_file_lines(const char *filename, const char *kind = "text file", bool skip_blank = false);
// 1 when the line holds nothing but blanks, tabs and line breaks.
bool blank_line(const char *line);

// ---- Text ------------------------------------------------------------------------------------------------------

// Capacity of the path buffers the system's callers pass (label paths, replaced paths).
constexpr std::size_t QX_PATH_BUFFER = 4096;

// A new heap copy, or null for null.
char *copy_string(const char *s);
// Removes every tab, carriage return and line feed in place; blanks stay.
void strip_line_breaks_and_tabs(char *s);
// Removes every occurrence of bad in place; returns the new length.
int strip_char(char *s, char bad);
// Removes leading and trailing blanks and tabs in place (any length).
void trim(char *s);
// Writes str into output (capacity bytes, the result cut to fit) with the first occurrence of orig replaced by
// rep; output may be str itself. The C form exported in quillax/core.h assumes QX_PATH_BUFFER.
void find_replace(const char *str, const char *orig, const char *rep, char *output, std::size_t capacity);
// As find_replace, but replaces only when the first occurrence of orig ends the string.
void find_replace_suffix(const char *str, const char *orig, const char *rep, char *output,
                         std::size_t capacity = QX_PATH_BUFFER);
// Number of commas plus one.
int count_csv_fields(const char *line);
// A new list of heap copies of the comma-separated fields; commas between double quotes do not split (the quotes
// stay). The line is changed.
list *split_csv_line(char *line);
// A new list of pointers into s: s itself, then the text after every delimiter (each replaced by a string end).
list *split_string(char *s, char delim);
// djb2 over the characters taken as signed bytes, with 32-bit wrap-around.
std::uint32_t hash_string_djb2(const char *s);
// '0'-'9' give 0-9, any other character c gives c - 87 (so 'a'-'z' give 10-35).
int base36_char_to_int(char c);
// 0-9 give '0'-'9', 10-35 give 'a'-'z', 36 gives '.'.
char int_to_base36_char(int i);
// 1 when s contains "://".
int is_stream_url(const char *s);

// ---- Paths -----------------------------------------------------------------------------------------------------

// A new string: the last component of the path ("/" then "\" separators) cut at its first dot.
char *path_stem(const char *path);
// Writes the label-file path of a training image into output (capacity bytes); warns on standard error when the
// result is too short or does not end in ".txt".
void image_path_to_label_path(const char *image_path, char *output, std::size_t capacity = QX_PATH_BUFFER);
// Creates a directory with the platform's default permissions (mode is ignored); 0 on success.
int create_directory(const char *path, int mode);

// ---- Files and descriptors -------------------------------------------------------------------------------------

// One integer per line (atoi rules) in a new array; null for an empty file; fatal when it cannot be opened.
int *read_map(const char *filename);
// The same, also giving the number of lines read (0 for an empty file), so that a caller can check the length.
int *read_map_counted(const char *filename, int *count);
// A whole decimal number and nothing after it (leading blanks and a sign as strtol reads them; nothing past the
// range of long): true with *value set, false otherwise.
bool read_whole_number(const char *text, long *value);
// The class-id map of filename, a line per class, each a class id 0 .. classes - 1 (the caller frees it). A map that
// does not cover every class or names an id outside them is a configuration error: "<owner> = <file> ...", the
// shortfall against "the <whose> classes".
int *read_class_map(const char *filename, int classes, const char *owner, const char *whose);
// Exactly bytes bytes, repeating partial transfers and retrying interrupted ones. The plain forms end the
// process ("read failed" / "write failed") when the data ends or a call fails; the try forms return 1 then, 0 on
// success.
void read_all(int fd, char *buffer, std::size_t bytes);
int try_read_all(int fd, char *buffer, std::size_t bytes);
void write_all(int fd, const char *buffer, std::size_t bytes);
int try_write_all(int fd, const char *buffer, std::size_t bytes);
// The next 4 bytes as an int, or -1 when the data ends before them or the read fails.
int try_read_int(int fd);
// Writes the int's 4 bytes; fatal ("write failed") on failure.
void write_int(int fd, int n);

// "Cannot write <path>: <the text of error>" on standard error, then the fatal exit (status 1): a file the run is to
// leave behind (a result, a label file) cannot be made, named as the user named it.
[[noreturn]] void fatal_write_error(const char *path, int error);

// ---- Command-line arguments ------------------------------------------------------------------------------------
// The array keeps its length: a removed entry shifts the rest left and the last slot becomes null. Searches skip
// null entries. Every number a user writes on the command line is read whole and in its range: a value that is
// not a number of the option's type, or lies outside what the command can use, ends the command with a line
// naming the option, what was given and what is wanted, then the command's usage, and the usage exit status.

// Exit statuses of the command and its handlers: done, failed, a wrong command line (its usage printed).
constexpr int QX_EXIT_OK = 0;
constexpr int QX_EXIT_FAILED = 1;
constexpr int QX_EXIT_USAGE = 2;

void remove_argument(int argc, char **argv, int index);
// 1 when an entry equals flag (the first such entry is removed), else 0.
int find_flag_argument(int argc, char **argv, const char *flag);
// The entry after the first entry equal to name (both removed), else def with nothing removed. A name with no
// value after it (last slot, or followed by an emptied slot) is not found.
char *find_string_argument(int argc, char **argv, const char *name, const char *def);
// The number after the first entry equal to name (both removed), or def when the option is absent. A value that is
// not one number of the range, or a name with no value after it, is refused (refuse_argument).
int find_int_argument(int argc, char **argv, const char *name, int def, integer_range range);
float find_float_argument(int argc, char **argv, const char *name, float def, real_range range);
// A positional number, read as the options are; what names it in a refusal ("the layer").
int read_int_argument(const char *text, const char *what, integer_range range);
double read_real_argument(const char *text, const char *what, real_range range);

// The usage text of the command being run (whole lines), printed after every refused argument; a command word sets
// its own before it reads its options.
void set_command_usage(const std::string &text);
// The same as "usage: <argv[0]> <argv[1]> <rest>" and a line end (rest may hold further lines).
void set_command_usage(char **argv, const char *rest);
// The usage text on standard error (standard output flushed first); returns QX_EXIT_USAGE.
int print_command_usage();
// why and the usage text on standard error, then the process ends with QX_EXIT_USAGE.
[[noreturn]] void refuse_argument(const std::string &why);

// Warns on standard error about each live entry from index `read` on, and each entry before it that looks like an
// option: options the command does not read and positions past the last it reads, which it ignores. Not a refusal:
// scripts may pass the options of other commands.
void warn_unread_arguments(int argc, char **argv, int read);

// ---- Standard input --------------------------------------------------------------------------------------------

// Waits for one character when standard input is a terminal; returns at once otherwise (a pipe, a file, or an
// input that has ended), so that no run blocks unattended.
void wait_for_key_if_interactive();
