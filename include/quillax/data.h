/* Training data: releasing batch records and running loading jobs on threads of their own or on the permanent
   loader pool. */
#ifndef QUILLAX_DATA_H
#define QUILLAX_DATA_H

#include <pthread.h>

#include "quillax/export.h"
#include "quillax/types.h"
#include "quillax/network.h"

QX_EXTERN_C_BEGIN

/* Releases a batch record: a shallow record only its two row-pointer arrays, any other every row as well. An
   all-zero record is harmless. */
QX_API void free_data(data d);

/* Runs one loading job to completion on the calling thread; job is a heap copy (malloc) whose ownership passes to
   the call. Returns null (the shape of a thread routine). */
QX_API void *load_thread(void *job);

/* Starts a thread that splits the job's batch over the permanent loader pool (created, or re-created larger, on
   demand) and joins the parts into *args.d. The caller joins the returned thread before reading the batch. One
   batch is loaded at a time: further calls wait for the running one. Mixing codes the detector cannot load
   (cutmix, mosaic) and loaders missing from this build end the process here, on the caller's thread. */
QX_API pthread_t load_data(load_args args);
/* Starts a thread that runs the job alone (no pool); the caller joins it. Refuses what load_data refuses. */
QX_API pthread_t load_data_in_thread(load_args args);
/* Stops and joins every pool thread and releases the pool, after any batch being loaded; nothing without a pool.
   Only the pool matters: the job's fields are not read. */
QX_API void free_load_threads(load_args args);

QX_EXTERN_C_END

#endif
