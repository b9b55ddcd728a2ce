// The shared pieces of the small applications: positions, usage, set-up checks, the background load, the running
// loss, the test pictures and the explicit weight update.
#include "apps/app_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "apps/detector.h"
#include "apps/detector_train.h"
#include "core/fatal.h"
#include "core/list.h"
#include "core/random.h"
#include "data/data.h"
#include "core/utils.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/data.h"

const char *app_position(int argc, char **argv, int i) { return i < count_positions(argc, argv) ? argv[i] : nullptr; }

int print_app_usage(char **argv) {
    std::fprintf(stderr, "usage: %s %s [train/test/valid] [cfg] [weights (optional)]\n", argv[0], argv[1]);
    return QX_EXIT_USAGE;
}

void require_writable_folder(const char *dir) {
    if (!backup_folder_writable(dir)) fatal_file_error(dir);
}

void require_writable_file(const char *path) {
    struct stat st{};
    const bool existed = stat(path, &st) == 0;
    FILE *probe = std::fopen(path, "ab");
    if (!probe) fatal_file_error(path);
    std::fclose(probe);
    if (!existed) unlink(path);
}

network load_app_network(const char *cfgfile, const char *weightfile) {
    network net = parse_network_cfg(cfgfile);
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    return net;
}

training_setup::training_setup(const char *cfgfile, const char *weightfile, const char *backup) {
    require_writable_folder(backup);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    stem = path_stem(cfgfile);
    std::printf("%s\n", stem);
    net = load_app_network(cfgfile, weightfile);
    std::printf("Learning Rate: %g, Momentum: %g, Decay: %g\n", static_cast<double>(net.learning_rate),
                static_cast<double>(net.momentum), static_cast<double>(net.decay));
}

training_setup::~training_setup() {
    free_network(net);
    std::free(stem);
}

path_list::path_list(const char *file, bool required) : lines_(read_path_list(file)) {
    paths_ = reinterpret_cast<char **>(list_to_array(lines_));
    size_ = lines_->size;
    if (required && size_ == 0) {
        std::fprintf(stderr, "%s lists no pictures to train on\n", file);
        std::exit(QX_EXIT_FAILED);
    }
}

path_list::~path_list() {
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
    std::string path = app_checkpoint(folder, stem, before);
    path.append(std::to_string(number));
    path.append(after);
    return path;
}

float running_loss(float average, float loss, float keep, bool any_negative) {
    if (average == -1 || (any_negative && average < 0)) average = loss;
    return keep * average + (1 - keep) * loss;
}

void apply_network_update(network net) {
    *net.current_iteration += 1;
    if (net.gpu_index < 0) update_network(net);
    else update_network_gpu(net);
}

background_load::~background_load() {
    if (running_) free_data(take());
}

void background_load::start() {
    incoming_ = data{};
    args_.d = &incoming_;
    thread_ = load_data_in_thread(args_);
    running_ = true;
}

data background_load::take() {
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
    data d = incoming_;
    incoming_ = data{};
    return d;
}

bool picture_paths::next(std::string &path) {
    if (done_) return false;
    if (given_) {
        done_ = true;
        path = given_;
        return true;
    }
    if (prompt_) {
        std::printf("%s", prompt_);
        std::fflush(stdout);
    }
    // Lines of at most 255 characters; the rest of a longer line is dropped with it.
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) {
        done_ = true;
        return false;
    }
    const bool whole = std::strchr(line, '\n') != nullptr;
    line[std::strcspn(line, "\r\n")] = 0;
    if (!whole) {
        for (int ch = std::getchar(); ch != EOF && ch != '\n'; ch = std::getchar()) {
        }
    }
    path = line;
    return true;
}
