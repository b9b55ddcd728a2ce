/* Core runtime: fatal errors and checked allocation. */
#ifndef QUILLAX_CORE_H
#define QUILLAX_CORE_H

#include <stddef.h>
#include "quillax/export.h"
#include "quillax/types.h"

QX_EXTERN_C_BEGIN

/* Ends the process (exit status 1) after printing the caller's location and the system's error text. */
QX_API void fatal_error(const char *message, const char *file, const char *func, int line) __attribute__((noreturn));
/* Ends the process (exit status 1) after "Couldn't open file: <path>". */
QX_API void fatal_file_error(const char *path) __attribute__((noreturn));

/* Allocators that never return null: a failure reports the size and the caller's location, then ends the process. */
QX_API void *calloc_or_exit(size_t count, size_t size, const char *file, const char *func, int line);
QX_API void *malloc_or_exit(size_t size, const char *file, const char *func, int line);
QX_API void *realloc_or_exit(void *ptr, size_t size, const char *file, const char *func, int line);

/* Reads a data file's "names" (or "labels") and "classes" options; names is null when the file names neither.
   A names file with fewer lines than classes ends the process (exit status 1). */
QX_API metadata get_metadata(const char *file);

/* Writes str into output (at most 4095 characters and the end) with the first occurrence of orig replaced by rep;
   an unchanged copy when orig does not occur. output may be str itself. */
QX_API void find_replace(const char *str, const char *orig, const char *rep, char *output);
/* Releases each of the n pointers, then the array. */
QX_API void free_ptrs(void **ptrs, int n);

/* A class hierarchy read from a tree file: one node per line ("name parent"), siblings on consecutive lines form a
   group. Nodes of a group are consecutive; group g covers group_offset[g] .. group_offset[g] + group_size[g] - 1. */
typedef struct tree {
    int *is_leaf;      /* per node: 1 leaf, 0 a node some line names as parent */
    int node_count;
    int *parent;       /* per node: parent index, -1 for a root */
    int *child_group;  /* per node: the first group of its children, -1 when it has none */
    int *group_of;     /* per node: its group */
    char **names;      /* per node: a block of 256 characters */
    int group_count;
    int *group_size;
    int *group_offset;
} tree;

/* Reads a tree file; an unopenable file or a parent that is not -1 or an earlier line ends the process. */
QX_API tree *read_tree(const char *filename);

QX_EXTERN_C_END

#endif
