/* Detection post-processing and image prediction: suppression of overlapping detections, predicting on images,
   collecting the detections of every head, releasing them, and the JSON text of one frame. */
#ifndef QUILLAX_DETECT_H
#define QUILLAX_DETECT_H

#include "quillax/export.h"
#include "quillax/network.h"
#include "quillax/types.h"

QX_EXTERN_C_BEGIN

/* ---- non-maximum suppression: in place, never removes records, zeroes scores instead; total <= 0 is a no-op.
   Records with objectness exactly 0 are moved to the end and left untouched. NaN scores rank lowest. ---- */

/* Per class: sort by that class's probability, then zero prob[c] of every later record whose IoU with a kept
   one is above thresh. */
QX_API void do_nms_sort(detection *dets, int total, int classes, float thresh);
/* Sort once by objectness; a record overlapping a better one above thresh loses its objectness and every
   class probability. */
QX_API void do_nms_obj(detection *dets, int total, int classes, float thresh);
/* As do_nms_sort with the criterion of nms_kind: NMS_CORNERS IoU, NMS_GREEDY DIoU (exponent 0.6), NMS_DIOU DIoU
   with exponent beta1; NMS_DEFAULT (or anything else) suppresses nothing. */
QX_API void diounms_sort(detection *dets, int total, int classes, float thresh, NMS_KIND nms_kind, float beta1);

/* ---- prediction on images ---- */

/* Predicts on the image, first resized to the network input (letterboxed in the second form) unless it already
   has the network's size; re-batches the network to 1. Returns the network's output array, or null (with a
   message on standard error) when the image has fewer channels than the network or no pixels. */
QX_API float *network_predict_image(network *net, image im);
QX_API float *network_predict_image_letterbox(network *net, image im);
/* Predicts once on batch_size pictures of network size held in im.data and returns batch_size records, one per
   picture, each with its own detections (boxes as get_network_boxes gives them). Null, with a message, when
   batch_size is not 1..net->batch or the image holds too few values. Release with free_batch_detections. */
QX_API detection_batch *network_predict_batch(network *net, image im, int batch_size, int w, int h, float thresh,
                                              float hier, int *map, int relative, int letter);

/* ---- detections ---- */

/* The detections of every head after a prediction, head after head in layer order. w, h: the source picture's
   size; relative != 0 keeps coordinates relative to it (else pixels); letter != 0: the input was letterboxed.
   *num receives the count. Release with free_detections. */
QX_API detection *get_network_boxes(network *net, int w, int h, float thresh, float hier, int *map, int relative,
                                    int *num, int letter);
/* Allocates (zeroed) as many records as the heads will fill for thresh, with the per-record arrays any head
   needs; *num (when not null) receives the count. */
QX_API detection *make_network_boxes(network *net, float thresh, int *num);
QX_API void free_detections(detection *dets, int n);
QX_API void free_batch_detections(detection_batch *batches, int n);
/* The JSON text of one frame's detections (one object per record and class above 0.005; names beginning with
   "dont_show" are skipped; non-finite numbers are written as null). filename may be null. The caller releases
   the text with free; null when memory runs out. */
QX_API char *detection_to_json(detection *dets, int nboxes, int classes, char **names, long long frame_id,
                               char *filename);

QX_EXTERN_C_END

#endif
