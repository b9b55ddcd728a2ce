// Paired batches: two pictures with a per-class comparison truth, a small picture with the large crop it was made
// from (super-resolution), a picture with its grey "-label.png" companion (writing), and a picture with the
// characters of its file name.
#pragma once

#include "quillax/types.h"

// Characters of a name truth: '0'-'9', 'a'-'z', then the blank that fills the positions after the name.
constexpr int QX_CHARACTER_SYMBOLS = 37;

// Row i: pictures 2i and 2i + 1 (w x h x 3 each); truth: per class (1, 0), (0, 1) or (-1234, -1234) from the two
// comparison label files.
data load_data_compare(int n, char **paths, int m, int k, int w, int h);
// Row i: a random (w*scale) x (h*scale) crop, randomly flipped, scaled down to w x h; truth: the crop.
data load_data_super(char **paths, int n, int m, int w, int h, int scale);
// Row i: the picture scaled to w x h; truth: its "-label.png" companion in grey at out_w x out_h.
data load_writing_data(char **paths, int n, int m, int w, int h, int out_w, int out_h);
// Row i: the picture; truth: k positions of 37-way one-hot symbols from the file name.
data load_characters_data(char **paths, int n, int m, int k, int w, int h);
// Row i: the picture; truth: a copy of the picture.
data load_characters_autoencode(char **paths, int n, int m, int w, int h);
void fill_truth_characters(const char *path, int k, float *truth);
void print_character_truth(const float *truth, int k);
