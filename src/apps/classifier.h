// The classifier command: training a picture classifier, measuring it (one centre crop, ten crops, the whole
// picture, several scales, batches through the loader), printing its raw outputs, and the prediction tools
// (predict, try, label). The camera demonstrations do nothing in this build.
#pragma once

#include <string>

#include "quillax/network.h"

// ---- command words ----
// "classifier <sub> <data> <cfg> [weights] [image] [layer]": returns the exit status (2 with the usage for a short
// line, an unknown subcommand, a malformed "-gpus" list or layer number; 1 for a layer "try" cannot find and for
// the camera demonstrations).
int run_classifier(int argc, char **argv);
// "classify <cfg> <weights> [image]": predict with the data file "cfg/imagenet1k.data" and the 5 best classes.
int run_classify_word(int argc, char **argv);
// "art <cfg> <weights>": the camera art demonstration, which needs a camera this build does not have.
int run_art_command(int argc, char **argv);

// ---- training ----
// Trains cfgfile on the data file's "train" list (weightfile null or empty: fresh weights; clear: from iteration
// 0) until max_batches (for ever when it is 0), one replica per listed GPU, gpus[0] < 0 on the CPU. Checkpoints
// "<stem>_<i>", "_last" and "_final" .weights go to the data file's "backup" folder, which must be writable before
// anything else is done ("Couldn't open file", exit 1). topk measures the top-k accuracy now and then.
void train_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, int *gpus, int ngpus,
                      int clear, int dontuse_opencv, int dont_show, int mjpeg_port, int calc_topk, int show_imgs,
                      const char *chart_path);

// The loading job of one training iteration: images_per_iteration augmented pictures drawn from the n paths, at
// the network's size with its augmentation settings; labels null for an unsupervised network. The caller sets the
// output record (args.d) and starts it.
load_args classifier_training_job(const network &net, char **paths, int n, char **labels, int classes,
                                  int images_per_iteration, int dontuse_opencv, int show_imgs);

// ---- evaluation ----
// One centre crop per picture of the "valid" list; returns the top-k accuracy. With net given, that network is
// borrowed: only its batch fields change for the run (restored at the end), so a training network keeps its
// arrays and workspace. k > 0 overrides the data file's "top".
float validate_classifier_single(const char *datacfg, const char *cfgfile, const char *weightfile, network *net,
                                 int k);
void validate_classifier_10(const char *datacfg, const char *cfgfile, const char *weightfile);
void validate_classifier_full(const char *datacfg, const char *cfgfile, const char *weightfile);
void validate_classifier_multi(const char *datacfg, const char *cfgfile, const char *weightfile);
void validate_classifier_crop(const char *datacfg, const char *cfgfile, const char *weightfile);
void test_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, int layer_number);

// ---- prediction tools ----
// The k best classes of the picture at filename, or of each path read from standard input (until it ends).
void predict_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, const char *filename,
                        int k);
// The batch-normalization statistics and outputs of layer layer_index, then the k best classes, after a fixed
// 224 x 224 normalised preprocessing. Returns 0, or -1 (a message printed) when the layer is not in the network.
int try_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, const char *filename,
                   int layer_index);
// The best class name of every picture of the "test" list.
void label_classifier(const char *datacfg, const char *cfgfile, const char *weightfile);
// n new floats: the number after the first space of each text, whose space becomes its end (0 without a space).
float *get_regression_values(char **labels, int n);

void demo_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, int cam_index,
                     const char *filename, int benchmark, int benchmark_layers);
void gun_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, int cam_index,
                    const char *filename);
void threat_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, int cam_index,
                       const char *filename);
void demo_art(const char *cfgfile, const char *weightfile, int cam_index);

// ---- the rules of the loop and of the measures, as small pure functions ----
// The running loss: an unset (negative), NaN or infinite average restarts from the loss; then 0.9 old + 0.1 new.
float classifier_average_loss(float average, float loss);
// The iteration of the next top-k check: 2 passes' worth of iterations after the last one, not before burn_in
// nor before iteration 100.
int next_topk_iteration(int last_check, int train_images, int batch, int subdivisions, int burn_in);
// A checkpoint is due once the iteration is period (1000 numbered, 100 "_last") past the last one.
bool classifier_checkpoint_due(int iteration, int mark, int period);
// The class of a path: the first name, in list order, found anywhere in it (an empty name never matches); -1
// when none is.
int classifier_truth_class(const char *path, char **names, int classes);
// Scores that can be ranked: the first classes outputs, never past the output array.
int ranked_classes(int classes, int outputs);
// Number of validcrop parts for m paths: one per 1000, at least 1.
int validcrop_parts(int m);
// The crop origin of "try": ((w - 225) / 2 + 1, (h - 225) / 2 + 1) in C integer division.
void try_crop_origin(int w, int h, int *x, int *y);
// The name printed for class i: its name when the list has one, else its number.
std::string class_label(char **names, int count, int i);
