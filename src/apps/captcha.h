// The captcha command: a classifier over 26 letter classes trained on the pictures of fixed lists under
// "data/captcha/", with the truth pairs of every batch rewritten before training.
#pragma once

#include "quillax/types.h"

constexpr int QX_CAPTCHA_CLASSES = 26;

// "captcha train|test|valid <cfg> [weights] [picture]": returns the exit status (2 with the usage).
int run_captcha_command(int argc, char **argv);

// Trains until max_batches (for ever when it is 0), saving "imagenet_backup/<stem>_<iteration>.weights" every
// 100 iterations.
void train_captcha(const char *cfgfile, const char *weightfile);
// Prints the class scores of each picture (filename, or lines of standard input), best first.
void test_captcha(const char *cfgfile, const char *weightfile, const char *filename);
// Prints the truth index and every output of each picture of "data/captcha/reimgs.fg.list"; only the first
// when filename is given. Returns the exit status: 1 when a listed path names no class (it is printed as "bad").
int validate_captcha(const char *cfgfile, const char *weightfile, const char *filename);

// Rewrites the truth pairs (j, j + 1), j even, of every row in place; mode 1 for solved pictures, 0 unsolved.
void fix_captcha_data_labels(data d, int mode);
// The truth of a validation path: the index of the last of the first 13 names (at most name_count) found in it,
// -1 when none is.
int captcha_truth(const char *path, char **names, int name_count);
bool captcha_checkpoint_due(int iteration);
