/* The public C interface of libquillax: records and exported functions, usable from C and C++. */
#ifndef QUILLAX_H
#define QUILLAX_H

#include "quillax/export.h"
#include "quillax/types.h"
#include "quillax/core.h"
#include "quillax/runtime.h"
#include "quillax/image.h"
#include "quillax/network.h"
#include "quillax/cuda.h"
#include "quillax/gemm.h"
#include "quillax/detect.h"
#include "quillax/data.h"
#include "quillax/stream.h"
#include "quillax/apps.h"
#include "quillax/plain_api.h"

#endif
