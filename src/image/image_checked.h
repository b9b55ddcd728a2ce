// Picture files of the commands: a picture the user named must be read, and a picture a command was asked to write
// must be written. Where the decoder and savers of image.h report and go on (a training run survives a broken
// entry of its list), these end the process through the fatal path (exit status 1) after the same message.
#pragma once

#include "image/image.h"

// The picture at filename with `channels` (0: the file's own), or, after the "Cannot load image" message, the end
// of the process: no stand-in picture, no bad.list line.
image load_image_or_exit(const char *filename, int channels);
// save_image (JPEG), save_image_png and show_image, each ending the process after its "Failed to write image"
// message.
void save_image_or_exit(image im, const char *name);
void save_image_png_or_exit(image im, const char *name);
void show_image_or_exit(image im, const char *name);
