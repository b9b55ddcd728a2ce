// The CIFAR-10 command: training (plain, or distilled against an ensemble's soft labels) on the data set's batch
// files, accuracy tests, CSV predictions averaged with the mirrored pictures, the evaluation of such a CSV file,
// and the extraction of every picture to a PNG file.
#pragma once

#include <string>

#include "quillax/network.h"
#include "quillax/types.h"

constexpr int QX_CIFAR_TRAIN_IMAGES = 50000;

// "cifar train|extract|distill|test|multi|csv|csvtrain|eval <cfg> [weights]": returns the exit status.
int run_cifar_command(int argc, char **argv);

void train_cifar(const char *cfgfile, const char *weightfile);
void train_cifar_distill(const char *cfgfile, const char *weightfile);
void extract_cifar();
void test_cifar(const char *cfgfile, const char *weightfile);
void test_cifar_multi(const char *cfgfile, const char *weightfile);
void test_cifar_csv(const char *cfgfile, const char *weightfile);
void test_cifar_csvtrain(const char *cfgfile, const char *weightfile);
// Returns the exit status: 1 when "results/combined.csv" does not hold one row of 10 values per test picture.
int eval_cifar_csv();

// The training loop on a loaded set: one mini-batch and one update per iteration until max_batches (for ever when
// it is 0), "<backup>/<stem>_<epoch>.weights" at each new epoch of images_per_epoch, "<backup>/<stem>.backup" at
// every iteration that is a multiple of 100, and "<backup>/<stem>.weights" at the end.
void cifar_training_loop(network net, data train, const char *backup, const char *stem, int images_per_epoch);
// Truths become 0.9 x ensemble + 0.1 x truths; false (with a message) when the shapes differ.
bool blend_distill_truths(data train, matrix ensemble);
// The share of rows whose best prediction is the class of the truth's largest entry (the first on ties). The
// training set's truths are smoothed (no entry is 0), so a rule that counts a row whenever the truth at the guess
// is not 0 would count every row there.
float cifar_top1_accuracy(matrix truth, matrix pred);
// Ends the process (status 1, with a message) unless the network takes one 32 x 32 x 3 picture and gives one
// output per class.
void require_cifar_network(const network &net);
// "<folder>/<index>_<class name>" (without the ".png" the writer adds).
std::string cifar_picture_name(const char *folder, int index, int class_index);
// Saves every row of d as a 32 x 32 PNG picture named by its index and largest truth.
void save_cifar_pictures(data d, const char *folder);
