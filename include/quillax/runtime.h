/* Core runtime exports: statistics over arrays and the monotonic clock. */
#ifndef QUILLAX_RUNTIME_H
#define QUILLAX_RUNTIME_H

#include "quillax/export.h"

QX_EXTERN_C_BEGIN

/* Indexes of the k largest of the n values, largest first, the lower index first on ties; entries beyond n
   stay -1. */
QX_API void top_k(const float *a, int n, int k, int *index);

/* The monotonic clock's current time in whole microseconds. */
QX_API double get_time_point(void);

QX_EXTERN_C_END

#endif
