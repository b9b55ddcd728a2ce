/* Host matrix multiply: processor feature report. */
#ifndef QUILLAX_GEMM_H
#define QUILLAX_GEMM_H

#include "quillax/export.h"

QX_EXTERN_C_BEGIN

/* Detects the processor's vector features once and prints " Used AVX " / " Not used AVX " and
   " Used FMA & AVX2 " / " Not used FMA & AVX2 " (each line at most once per process). */
QX_API void init_cpu(void);

QX_EXTERN_C_END

#endif
