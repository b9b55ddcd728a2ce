/* Application entry points of the detector: test a trained detector on pictures. */
#ifndef QUILLAX_APPS_H
#define QUILLAX_APPS_H

#include "quillax/export.h"

QX_EXTERN_C_BEGIN

/* Detects objects in the picture at filename (or, when it is null, in every picture whose path is read from
   standard input, one per line), prints them, saves the drawn picture as "predictions.jpg", and with outfile writes
   their JSON array there; save_labels writes a label file beside each picture. */
QX_API void test_detector(const char *datacfg, const char *cfgfile, const char *weightfile, const char *filename,
                          float thresh, float hier_thresh, int dont_show, int ext_output, int save_labels,
                          const char *outfile, int letter_box, int benchmark_layers);

QX_EXTERN_C_END

#endif
