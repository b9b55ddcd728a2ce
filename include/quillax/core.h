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

QX_EXTERN_C_END

#endif
