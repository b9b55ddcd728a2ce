// The shared pieces of the small applications: positions and dispatch, usage, set-up checks, the starts of
// trainers and tests, loading jobs, the background load, the trainer's step and loop, the running loss, the test
// pictures and the explicit weight update.
#include "apps/app_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/app_pictures.h"
#include "apps/detector.h"
#include "apps/detector_train.h"
#include "apps/subcommand_refusal.h"
#include "apps/training_loss_guard.h"
#include "core/fatal.h"
#include "core/list.h"
#include "core/random.h"
#include "data/data.h"
#include "image/image.h"
#include "core/utils.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/data.h"

// The bound is the count of live positions and not argc, so callers get null and not an emptied
// string.
const char *app_position(int argc, char **argv, int i) { return i < count_positions(argc, argv) ? argv[i] : nullptr; }

void set_app_usage(char **argv) { set_command_usage(argv, "[train/test/valid] [cfg] [weights (optional)]"); }

int print_app_usage(char **argv) {
    set_app_usage(argv);
    return print_command_usage();
}

// Four live positions guarantee argv[2] and argv[3]; weights and picture may be null. The pointers
// are borrowed from argv and are not to be freed.
bool read_app_line(int argc, char **argv, app_line *line) {
    if (count_positions(argc, argv) < 4) {
        print_app_usage(argv);
        return false;
    }
    *line = {argv[2], argv[3], app_position(argc, argv, 4), app_position(argc, argv, 5)};
    return true;
}

int run_train_test_command(int argc, char **argv, void (*train)(const char *, const char *),
                           void (*test)(const char *, const char *, const char *)) {
    app_line a;
    if (!read_app_line(argc, argv, &a)) return QX_EXIT_USAGE;
    // The number is how many positions the subcommand reads: train uses argv[0] to argv[4], while
    // test also takes a picture at argv[5].
    warn_unread_arguments(argc, argv, std::strcmp(a.subcommand, "test") ? 5 : 6);
    if (!std::strcmp(a.subcommand, "train")) train(a.cfg, a.weights);
    else if (!std::strcmp(a.subcommand, "test")) test(a.cfg, a.weights, a.picture);
    else return refuse_subcommand(argv, "train, test");
    return QX_EXIT_OK;
}

void require_writable_folder(const char *dir) {
    if (!backup_folder_writable(dir)) fatal_file_error(dir);
}

void require_writable_file(const char *path) {
    struct stat st{};
    // Asked before the open, because opening for append creates a missing file and the two cases
    // could no longer be told apart.
    const bool existed = stat(path, &st) == 0;
    // Append mode leaves the contents of an existing file untouched; a write mode would empty it
    // during a mere check.
    FILE *probe = std::fopen(path, "ab");
    if (!probe) fatal_file_error(path);
    std::fclose(probe);
    if (!existed) unlink(path);
}

network load_app_network(const char *cfgfile, const char *weightfile) {
    network net = parse_network_cfg(cfgfile);
    if (weightfile && weightfile[0]) load_trained_weights(&net, weightfile);
    return net;
}

void print_learning_rates(FILE *out, const network &net) {
    std::fprintf(out, "Learning Rate: %g, Momentum: %g, Decay: %g\n", static_cast<double>(net.learning_rate),
                 static_cast<double>(net.momentum), static_cast<double>(net.decay));
}

network load_test_network(const char *cfgfile, const char *weightfile) {
    network net = load_app_network(cfgfile, weightfile);
    // The cfg's batch size is meant for training; the tests hand network_predict one picture at a
    // time.
    set_batch_network(&net, 1);
    qx_srand(2222222);
    return net;
}

// The time is processor time, not wall time: work spread over several threads is added up.
float *predict_timed(network net, float *input, const std::string &path) {
    const std::clock_t time = std::clock();
    float *out = network_predict(net, input);
    std::printf("%s: Predicted in %f seconds.\n", path.c_str(), seconds_since(time));
    return out;
}

void test_at_picture_size(const char *cfgfile, const char *weightfile, const char *filename,
                          void (*show)(network &net, image im, const std::string &path),
                          void (*require)(const network &)) {
    network net = load_test_network(cfgfile, weightfile);
    // The check runs before a picture is asked for or loaded.
    if (require) require(net);
    picture_paths pictures(filename, "Enter Image Path: ");
    std::string path;
    while (pictures.next(path)) {
        image im;
        // Only a typed path can come back false here; a given one that fails has already ended the
        // process.
        if (!load_test_picture(path, filename != nullptr, 0, 0, 3, im)) continue;
        // The network still has the cfg's size or the previous picture's, so it must be resized
        // before show runs it on this picture.
        resize_network(&net, im.w, im.h);
        show(net, im, path);
    }
    free_network(net);
}

training_setup::training_setup(const char *command, const char *cfgfile, const char *weightfile, const char *backup,
                               void (*require)(const network &), bool until_stopped) {
    // The folder is tried before the slower parsing and loading, and the generator is seeded
    // before the network is built.
    require_writable_folder(backup);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    stem = path_stem(cfgfile);
    std::printf("%s\n", stem);
    // A partial weights file is a start for fine-tuning here, not a fault.
    net = parse_network_cfg(cfgfile);
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    // The trainer's own check goes first, so its more specific refusal wins over the general ones.
    // Width 0 in the next call means the rows the network itself takes.
    if (require) require(net);
    require_trainable(net, command, cfgfile, {0, nullptr}, until_stopped);
    print_learning_rates(stdout, net);
}

training_setup::~training_setup() {
    free_network(net);
    std::free(stem);
}

// file_ keeps the caller's pointer, not a copy, so the name must outlive this object.
path_list::path_list(const char *file) : file_(file), lines_(read_required_list(file)) {
    paths_ = reinterpret_cast<char **>(list_to_array(lines_));
    size_ = lines_->size;
}

void path_list::require_a_readable_picture(const char *command) const {
    ::require_a_readable_picture(command, file_, paths_, size_);
}

path_list::~path_list() {
    // The array holds the list's own strings, so only the array is freed here; the strings are
    // freed once, with the list's contents. Paths handed out by paths() end with this object.
    std::free(paths_);
    free_list_contents(lines_);
    free_list(lines_);
}

// Appended piece by piece: GCC 12 at -O3 misreads a chain of string concatenations as an overlapping copy.
std::string app_checkpoint(const char *folder, const char *stem, const char *suffix) {
    std::string path(folder);
    for (const char *piece : {"/", stem, suffix}) path.append(piece);
    return path;
}

std::string app_checkpoint(const char *folder, const char *stem, const char *before, long number, const char *after) {
    // For example "backup", "net", "_", 100 and ".weights" give "backup/net_100.weights".
    std::string path = app_checkpoint(folder, stem, before);
    path.append(std::to_string(number));
    path.append(after);
    return path;
}

double seconds_since(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

float running_loss(float average, float loss, float keep, bool any_negative) {
    // Starting from the first loss keeps the -1 marker out of the mean. With keep .9, a first loss
    // of 5 gives 5, and a following loss of 3 gives .9 x 5 + .1 x 3 = 4.8.
    if (average == -1 || (any_negative && average < 0)) average = loss;
    return keep * average + (1 - keep) * loss;
}

// The network is passed by value, but the counter is reached through a pointer, so the caller sees
// the new count. It rises before the update, which therefore runs under the new iteration number.
void apply_network_update(network net) {
    *net.current_iteration += 1;
    if (net.gpu_index < 0) update_network(net);
    else update_network_gpu(net);
}

background_load::~background_load() {
    if (running_) free_data(take());
}

// Call it only when no load is running: it resets the record the loader fills and replaces the
// thread handle. The job points into this object, which is one reason the class cannot be copied.
void background_load::start() {
    incoming_ = data{};
    args_.d = &incoming_;
    thread_ = load_data_in_thread(args_);
    running_ = true;
}

// The join must come before the read, since the loader writes incoming_ until it ends. Clearing
// the record afterwards leaves the caller as the batch's only owner, who must free it. With no
// load started, an empty record is returned.
data background_load::take() {
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
    data d = incoming_;
    incoming_ = data{};
    return d;
}

load_args app_load_job(const network &net, char **paths, int m, int n, DATA_TYPE type) {
    // Fields not set below stay zero. The paths are borrowed, so the list must outlive the loads
    // made from this job.
    load_args job{};
    job.w = net.w;
    job.h = net.h;
    job.paths = paths;
    job.n = n;
    job.m = m;
    job.type = type;
    return job;
}

load_args app_region_job(const network &net, char **paths, int m, int n) {
    const layer &last = net.layers[net.n - 1];
    load_args job = app_load_job(net, paths, m, n, DATA_REGION);
    job.classes = last.classes;
    job.jitter = last.jitter;
    // For this kind of job num_boxes carries the grid side, not a number of boxes.
    job.num_boxes = last.side;
    return job;
}

// The caller must have started a load before the first step, since the batch is taken first. Each
// step leaves another load running, which the destructor of background_load cleans up after the
// last one.
float train_next_batch(network net, background_load &load, double *seconds, const char *loaded,
                       void (*prepare)(data)) {
    std::clock_t time = std::clock();
    data train = load.take();
    if (prepare) prepare(train);
    // Started before training, so that the next batch loads while the network works on this one.
    load.start();
    std::printf("%s%lf seconds\n", loaded, seconds_since(time));
    time = std::clock();
    const float loss = train_network(net, train);
    *seconds = seconds_since(time);
    free_data(train);
    return loss;
}

void run_counted_steps(network net, background_load &load, const char *stem,
                       void (*save)(network net, const char *stem, int i)) {
    float avg_loss = -1;
    const int imgs = net.batch * net.subdivisions;
    // Resumes from the pictures seen: with batch 16 and subdivisions 4, imgs is 64, so 6400 seen
    // pictures give 100 and the first line printed is step 101 with 6464 images.
    int i = static_cast<int>(*net.seen / imgs);
    while (get_current_batch(net) < net.max_batches) {
        ++i;
        double seconds = 0;
        const float loss = train_next_batch(net, load, &seconds);
        // Comes before the average and the save, so the loss is checked before it can enter
        // either.
        stop_on_broken_loss(net, loss, i);
        avg_loss = running_loss(avg_loss, loss, .9f, true);
        std::printf("%d: %f, %f avg, %f rate, %lf seconds, %d images\n", i, static_cast<double>(loss),
                    static_cast<double>(avg_loss), static_cast<double>(get_current_rate(net)), seconds, i * imgs);
        // Called after every step; save itself has to choose the steps at which it writes a
        // checkpoint.
        save(net, stem, i);
    }
}

bool picture_paths::next(std::string &path) {
    if (done_) return false;
    if (given_) {
        // A given path is handed out once, and the next call ends the caller's loop.
        done_ = true;
        path = given_;
        return true;
    }
    // A blank line names no picture: the next line is read.
    while (next_line(path) && blank_line(path.c_str())) {
    }
    return !done_;
}

bool picture_paths::next_line(std::string &path) {
    if (prompt_) {
        std::printf("%s", prompt_);
        // The prompt has no line end, so without the flush it might not show before the read
        // waits.
        std::fflush(stdout);
    }
    // Lines of at most 255 characters; the rest of a longer line is dropped with it.
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) {
        done_ = true;
        return false;
    }
    // Must be looked up before the next line cuts the line end off. A line of 300 characters keeps
    // its first 255, and the loop below reads the other 45 away so that they are not taken for
    // another path. A last line without a line end is still used; the following call then finds
    // the end of the input.
    const bool whole = std::strchr(line, '\n') != nullptr;
    line[std::strcspn(line, "\r\n")] = 0;
    if (!whole) {
        for (int ch = std::getchar(); ch != EOF && ch != '\n'; ch = std::getchar()) {
        }
    }
    path = line;
    return true;
}
