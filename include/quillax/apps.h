/* Application entry points: test a trained detector on pictures, measure its mean average precision, train it;
   one step of the picture optimiser. */
#ifndef QUILLAX_APPS_H
#define QUILLAX_APPS_H

#include "quillax/export.h"
#include "quillax/image.h"
#include "quillax/network.h"

QX_EXTERN_C_BEGIN

/* Detects objects in the picture at filename (or, when it is null, in every picture whose path is read from
   standard input, one per line), prints them, saves the drawn picture as "predictions.jpg", and with outfile writes
   their JSON array there; save_labels writes a label file beside each picture. A thresh or hier_thresh outside
   0..1 (or NaN), a names file with fewer names than the network's classes, or an output file that cannot be
   written end the process through the fatal path (status 1). */
QX_API void test_detector(const char *datacfg, const char *cfgfile, const char *weightfile, const char *filename,
                          float thresh, float hier_thresh, int dont_show, int ext_output, int save_labels,
                          const char *outfile, int letter_box, int benchmark_layers);

/* Runs the detector over the data file's "valid" list (with existing_net, whose default is the "train" list) and
   scores it against the label files: prints each class's average precision, the precision, recall, F1 score and
   average IoU of the detections above thresh_calc_avg_iou, and returns the mean average precision (0..1).
   iou_thresh: the overlap a detection needs to match a truth box; map_points: 0 for the area under the curve,
   else the number of recall points (11, 101). letter_box is not consulted: the network's own option decides.
   existing_net, when not null, is borrowed (its recurrent state restored at the end); otherwise the network is
   built from cfgfile and weightfile (null or empty for none) and freed. */
QX_API float validate_detector_map(const char *datacfg, const char *cfgfile, const char *weightfile,
                                   float thresh_calc_avg_iou, float iou_thresh, int map_points, int letter_box,
                                   network *existing_net);

/* Trains the detector of cfgfile on the data file's "train" list from weightfile (null or empty: fresh weights;
   clear: from iteration 0) up to its max_batches, printing one progress line per iteration, and writes checkpoints
   into the data file's "backup" folder ("<stem>_<iteration>", "_last", "_ema", "_best", "_final" .weights, each
   under a temporary name first). calc_map measures the mean average precision on the "valid" list now and then
   (thresh and iou_thresh as in validate_detector_map). Several gpus train one replica each, averaged every 4
   iterations; one device (gpus[0] >= 0) trains the network there; gpus[0] < 0 or no gpus trains on the CPU.
   mjpeg_port and chart_path are accepted and ignored. Refused at the start through the fatal path (status 1): a
   network that produces no loss or sets no max_batches, truth rows of another width than the data file's classes,
   a train list none of whose pictures can be read, and (with calc_map) fewer names than classes. */
QX_API void train_detector(const char *datacfg, const char *cfgfile, const char *weightfile, int *gpus, int ngpus,
                           int clear, int dont_show, int calc_map, float thresh, float iou_thresh, int mjpeg_port,
                           int show_imgs, int benchmark_layers, const char *chart_path);

/* One step of the picture optimiser, on the CPU: a randomly shifted and mirrored copy of orig, scaled by scale,
   runs through layers 0..max_layer of net; that layer's activations above mean + thresh x standard deviation are
   fed back as its error, and rate times the resulting input gradient (standardised when norm is set) is added to
   orig, whose pixels stay in 0..1. net gets batch 1 and folded batch normalization (its outputs unchanged); its
   layer count and input size are the same afterwards. Returns 0, or -1 (nothing changed, a message printed) when
   max_layer is not a layer of net, the picture's channels differ from the network's or scale is not positive. */
QX_API int optimize_picture(network *net, image orig, int max_layer, float scale, float rate, float thresh, int norm);

QX_EXTERN_C_END

#endif
