/* The records a caller exchanges with the detector library, and the plain entry points over one process-wide
   detector, usable from C. */
#ifndef QUILLAX_PLAIN_API_H
#define QUILLAX_PLAIN_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include "quillax/export.h"

QX_EXTERN_C_BEGIN

/* One detected object in pixels of the picture it was found in. 44 bytes, no padding: callers copy it as bytes. */
typedef struct bbox_t {
    uint32_t x, y, w, h;  /* left, top, width, height */
    float prob;           /* probability of class_id */
    uint32_t class_id;
    uint32_t track_id;    /* 0: not tracked */
    uint32_t spare_count; /* written 0, never read */
    float spare_f0, spare_f1, spare_f2; /* written as the NaN with bits 0xFFC00000, never read */
} bbox_t;

/* A caller's planar float picture: pixel (x, y) of channel k at data[x + w*(y + h*k)]. Height comes first. */
typedef struct image_t {
    int h;
    int w;
    int c;
    float *data;
} image_t;

/* detect_image writes at most this many records. */
#define QX_MAX_PLAIN_OBJECTS 1000

typedef struct bbox_t_container {
    bbox_t candidates[QX_MAX_PLAIN_OBJECTS];
} bbox_t_container;

/* Builds a detector from the cfg and weights files and makes it the process-wide one (a previous one is destroyed
   after the new one is complete). 1 on success; 0, with one line on standard error, when it cannot be built (the
   previous detector stays). */
QX_API int init(const char *configurationFilename, const char *weightsFilename, int gpu, int batch_size);
/* Detects the objects of an image file (threshold 0.2, no averaging) and copies the first 1000 records into
   container. Returns the full count, or -1 (with one line on standard error) when there is no detector or the
   file cannot be read. */
QX_API int detect_image(const char *filename, bbox_t_container *container);
/* Not available in this build: always -1. */
QX_API int detect_mat(const uint8_t *data, const size_t data_length, bbox_t_container *container);
/* Destroys the process-wide detector; 1, also when there is none. */
QX_API int dispose(void);
/* The number of CUDA devices, 0 when the query fails. */
QX_API int get_device_count(void);
/* Copies device gpu's name (at most 255 bytes and a zero byte) into deviceName, which must hold 256 bytes; an
   empty name when the device cannot be queried. Returns 1. */
QX_API int get_device_name(int gpu, char *deviceName);
QX_API bool built_with_cuda(void);
QX_API bool built_with_cudnn(void);
QX_API bool built_with_opencv(void);

QX_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(bbox_t) == 44, "bbox_t is 44 bytes");
static_assert(sizeof(image_t) == 24, "image_t is 24 bytes");
static_assert(offsetof(image_t, h) == 0 && offsetof(image_t, w) == 4 && offsetof(image_t, c) == 8 &&
                  offsetof(image_t, data) == 16,
              "image_t: h, w, c, padding, data");
static_assert(offsetof(bbox_t, prob) == 16 && offsetof(bbox_t, spare_f2) == 40, "bbox_t has no padding");
#else
_Static_assert(sizeof(bbox_t) == 44, "bbox_t is 44 bytes");
_Static_assert(sizeof(image_t) == 24, "image_t is 24 bytes");
_Static_assert(offsetof(image_t, h) == 0 && offsetof(image_t, w) == 4 && offsetof(image_t, c) == 8 &&
                   offsetof(image_t, data) == 16,
               "image_t: h, w, c, padding, data");
_Static_assert(offsetof(bbox_t, prob) == 16 && offsetof(bbox_t, spare_f2) == 40, "bbox_t has no padding");
#endif

#endif
