// What the small applications (comparison, captcha, CIFAR, dice, super-resolution, tag, writing, the single-grid
// detector) share: reading their positions and dispatching, the usage line, the set-up checks of the folders and
// files they write, the start of a trainer and of a test, the loading jobs and the batch being loaded in the
// background, a trainer's step and its loop, the running loss, the pictures a test reads, and the weight update of
// trainers that step through single mini-batches.
#pragma once

#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "core/list.h"
#include "quillax/network.h"
#include "quillax/types.h"

// argv[i] when it is among the live positions (up to the first entry an option reader emptied), else null.
const char *app_position(int argc, char **argv, int i);
// The command's usage (set_command_usage): "usage: <argv0> <argv1> [train/test/valid] [cfg] [weights (optional)]".
void set_app_usage(char **argv);
// Sets it and prints it on standard error; returns the usage exit status.
int print_app_usage(char **argv);

// The positions of "<word> <subcommand> <cfg> [weights] [picture]".
struct app_line {
    const char *subcommand, *cfg, *weights, *picture;
};
// Reads the positions; with fewer than four, prints the usage and returns false (the caller returns QX_EXIT_USAGE).
bool read_app_line(int argc, char **argv, app_line *line);
// The handler of a command whose subcommands are "train" (cfg, weights) and "test" (cfg, weights, picture); any
// other word is refused with the usage.
int run_train_test_command(int argc, char **argv, void (*train)(const char *, const char *),
                           void (*test)(const char *, const char *, const char *));

// Ends the process with "Couldn't open file: <dir>" unless files can be created in dir; made at set-up so that a
// run never dies at its first save.
void require_writable_folder(const char *dir);
// Ends the process with "Couldn't open file: <path>" unless path can be created (or overwritten); the probe is
// removed when it did not exist.
void require_writable_file(const char *path);

// Parses cfgfile and loads weightfile when one is given (non-null and non-empty), for a run that uses the answers:
// a weights file that holds fewer layers than the network is reported (load_trained_weights).
network load_app_network(const char *cfgfile, const char *weightfile);
// A test routine's network: loaded, one picture a batch, the generator seeded with the fixed test seed.
network load_test_network(const char *cfgfile, const char *weightfile);
// Runs the network on one input and prints "<path>: Predicted in <seconds> seconds."; returns the output.
float *predict_timed(network net, float *input, const std::string &path);
// The test of the commands whose network takes each picture at its own size (super, writing): the test network,
// then each picture (the given one, else the lines typed at the prompt) loaded in colour, the network resized to
// it, and the picture handed to show, which frees it. require, when given, checks the network first (and ends the
// process on one the test cannot use).
void test_at_picture_size(const char *cfgfile, const char *weightfile, const char *filename,
                          void (*show)(network &net, image im, const std::string &path),
                          void (*require)(const network &) = nullptr);

// "Learning Rate: <r>, Momentum: <m>, Decay: <d>" on out.
void print_learning_rates(FILE *out, const network &net);

// The common start of a trainer: the checkpoint folder checked, the generator seeded from the clock, the cfg's stem
// printed, the network parsed and loaded (then handed to require, when given, which ends the process on a network
// the trainer cannot use, and checked as every trainer checks it: require_trainable, with the truth rows its
// output layer reads; until_stopped: the trainer trains for ever when max_batches is 0), its learning rate,
// momentum and decay printed. command ("dice train") names the trainer in the refusals. Frees both at the end.
struct training_setup {
    char *stem;
    network net;
    training_setup(const char *command, const char *cfgfile, const char *weightfile, const char *backup,
                   void (*require)(const network &) = nullptr, bool until_stopped = true);
    ~training_setup();
    training_setup(const training_setup &) = delete;
    training_setup &operator=(const training_setup &) = delete;
};

// The lines of a list file as paths; an unreadable or empty list ends the process (read_required_list).
class path_list {
public:
    explicit path_list(const char *file);
    ~path_list();
    path_list(const path_list &) = delete;
    path_list &operator=(const path_list &) = delete;
    char **paths() const { return paths_; }
    int size() const { return size_; }
    // A trainer's list: refused unless one of its pictures can be read (require_a_readable_picture).
    void require_a_readable_picture(const char *command) const;

private:
    const char *file_;
    list *lines_;
    char **paths_;
    int size_;
};

// "<folder>/<stem><suffix>" as the trainers name their checkpoints ("backup/" and "/" give "backup//").
std::string app_checkpoint(const char *folder, const char *stem, const char *suffix);
// "<folder>/<stem><before><number><after>".
std::string app_checkpoint(const char *folder, const char *stem, const char *before, long number, const char *after);

// The processor time since start, in seconds.
double seconds_since(std::clock_t start);

// The running loss: a first loss (the average still at -1, or below 0 with any_negative) starts it; then
// keep x average + (1 - keep) x loss.
float running_loss(float average, float loss, float keep, bool any_negative = false);

// The weight update and iteration count of a trainer that steps through train_network_sgd or
// train_network_datum (which update nothing).
void apply_network_update(network net);

// One loading job in flight on a thread of its own. The batch is read only after the thread is joined; a load
// still in flight when the record goes away is joined and its batch released, so that no loader outlives its job.
class background_load {
public:
    explicit background_load(const load_args &job) : args_(job) {}
    ~background_load();
    background_load(const background_load &) = delete;
    background_load &operator=(const background_load &) = delete;
    void start();
    // Joins the running load and hands over its batch.
    data take();
    load_args &args() { return args_; }

private:
    load_args args_;
    data incoming_{};
    pthread_t thread_{};
    bool running_ = false;
};

// A loading job on the network's input size: n pictures drawn from the list's m paths.
load_args app_load_job(const network &net, char **paths, int m, int n, DATA_TYPE type);

// A region-grid loading job for the network's last layer: its classes, jitter and grid side.
load_args app_region_job(const network &net, char **paths, int m, int n);

// One step of a trainer fed by a background load: the batch taken (and handed to prepare, when given), the next
// load started, "<loaded><seconds> seconds" printed, the network trained on the batch, which is then freed. Returns
// the loss; *seconds is the processor time the training took.
float train_next_batch(network net, background_load &load, double *seconds, const char *loaded = "Loaded: ",
                       void (*prepare)(data) = nullptr);

// The loop of the trainers that count steps of one iteration's pictures (super, the VOC trainer): a step a batch
// until max_batches, each followed by its line "<i>: <loss>, <avg> avg, <rate> rate, <s> seconds, <images> images"
// and by save(net, stem, i) for the trainer's checkpoints. The count i goes on from the pictures seen.
void run_counted_steps(network net, background_load &load, const char *stem,
                       void (*save)(network net, const char *stem, int i));

// The pictures a test routine works on: the given path once, or else (without prompt when prompt is null) lines of
// standard input until it ends.
class picture_paths {
public:
    picture_paths(const char *given, const char *prompt) : given_(given), prompt_(prompt) {}
    // The next path (blank lines skipped), or false at the end.
    bool next(std::string &path);

private:
    // The next typed line after the prompt, or false (done_ set) at the end of the input.
    bool next_line(std::string &path);
    const char *given_;
    const char *prompt_;
    bool done_ = false;
};
