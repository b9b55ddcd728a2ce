/* Pictures: the planar float image record's exported operations (making, loading, resizing, colour). */
#ifndef QUILLAX_IMAGE_H
#define QUILLAX_IMAGE_H

#include "quillax/export.h"
#include "quillax/types.h"

QX_EXTERN_C_BEGIN

/* A w x h x c image of zeros; release it with free_image. */
QX_API image make_image(int w, int h, int c);
/* Releases the pixels of an image (nothing when it has none); the record itself is a value. */
QX_API void free_image(image m);
/* Fills an image that already has its sizes and pixels from interleaved 8-bit samples (value = byte / 255). */
QX_API void copy_image_from_bytes(image im, const unsigned char *pdata);

/* Decodes a picture file as 3 channels, resized to w x h unless w or h is 0. An undecodable file is reported,
   listed in "bad.list" and replaced by a black picture. */
QX_API image load_image_color(const char *filename, int w, int h);

/* A new w x h image, bilinearly resampled (corners map onto corners). */
QX_API image resize_image(image im, int w, int h);
/* A new w x h image holding the picture scaled to fit with its aspect ratio kept, centred on grey 0.5. */
QX_API image letterbox_image(image im, int w, int h);
/* A new w x h window whose top-left corner is (dx, dy) in the source; outside it the edge pixels repeat. */
QX_API image crop_image(image im, int dx, int dy, int w, int h);
/* The picture with its shorter side scaled to min; the input itself (same pixels) when it already fits. */
QX_API image resize_min(image im, int min);

/* Swaps channels 0 and 2 in place (RGB <-> BGR). */
QX_API void rgbgr_image(image im);
/* Moves every value to the middle of its 8-bit step, in place. */
QX_API void quantize_image(image im);

/* In place: channel 0 becomes the sum of all channels, every other channel 0. */
QX_API void make_image_red(image im);
/* A new w x h x c heat picture of the gradients blended over the input; rewrites the gradient array. */
QX_API image make_attention_image(int img_size, float *original_delta_cpu, float *original_input_cpu, int w, int h,
                                  int c, float alpha);

QX_EXTERN_C_END

#endif
