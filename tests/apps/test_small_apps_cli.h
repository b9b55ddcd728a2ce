// Helpers of the small applications' tests: the quillax command run as a user runs it (on the CPU, standard input
// closed) in the working directory, small solid-colour pictures, weights written as if a run had already seen some
// images, the losses read back from the progress lines, a trainer's run that must learn, and tables of refused lines.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps_test_support.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"

namespace qxtest::small_apps {

// Pieces (texts and integers) appended one by one: GCC 12 at -O3 misreads a chain of string concatenations as an
// overlapping copy.
inline void append_piece(std::string &s, const std::string &piece) { s.append(piece); }
inline void append_piece(std::string &s, const char *piece) { s.append(piece); }
inline void append_piece(std::string &s, int piece) { s.append(std::to_string(piece)); }
template <class... T>
std::string join(const T &...pieces) {
    std::string s;
    (append_piece(s, pieces), ...);
    return s;
}

struct cli_result {
    int status;
    std::string out, err;
};

// "quillax -i -1 <args>" in the working directory, standard input closed (or fed from input_file).
inline cli_result run_quillax(const std::string &args, const std::string &input_file = "/dev/null") {
    std::string command = join(QX_CLI_PATH, " -i -1 ", args, " <", input_file, " >cli.out 2>cli.err");
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, qxtest::apps::read_text("cli.out"),
            qxtest::apps::read_text("cli.err")};
}

// The command with exactly these arguments (no device chosen for it), standard input from the file.
inline cli_result run_bare(const std::string &args, const std::string &input = "/dev/null") {
    const std::string command = join(QX_CLI_PATH, " ", args, " <", input, " >bare.out 2>bare.err");
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, qxtest::apps::read_text("bare.out"),
            qxtest::apps::read_text("bare.err")};
}

inline void make_dirs(const std::string &path) {
    std::string command = join("mkdir -p '", path, "'");
    if (std::system(command.c_str()) != 0) std::abort();
}

inline bool file_exists(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// Every file under the working directory but run_quillax's captured output.
inline std::set<std::string> files_here() {
    std::set<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator("."))
        files.insert(entry.path().string());
    files.erase("./cli.out");
    files.erase("./cli.err");
    return files;
}

// A w x h picture of one colour; name ends in ".png" or ".jpg", which picks the format.
inline void write_solid_picture(const std::string &name, int w, int h, float r, float g, float b) {
    image im = make_image(w, h, 3);
    const float rgb[3] = {r, g, b};
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < w * h; ++i) im.data[c * w * h + i] = rgb[c];
    const std::string stem = name.substr(0, name.size() - 4);
    if (name.substr(name.size() - 4) == ".png") save_image_png(im, stem.c_str());
    else save_image(im, stem.c_str());
    free_image(im);
}

inline void write_text(const std::string &name, const std::string &text) {
    FILE *f = std::fopen(name.c_str(), "wb");
    if (!f) std::abort();
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// The cfg's freshly initialised weights, saved as if seen images had already been trained on.
inline void write_weights_seen(const std::string &cfg, const std::string &weights, uint64_t seen) {
    current_gpu_index = -1;
    qx_srand(5);
    network net = parse_network_cfg(cfg.c_str());
    // The file's count is the iteration count times the images per iteration.
    *net.current_iteration = static_cast<int>(seen / static_cast<uint64_t>(net.batch * net.subdivisions));
    save_weights(net, weights.c_str());
    free_network(net);
}

// The (loss, average) pairs of the progress lines: the two numbers before " avg" on every line that has one.
inline std::vector<float> progress_losses(const std::string &out) {
    std::vector<float> losses;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t avg = line.find(" avg");
        if (avg == std::string::npos) continue;
        const std::size_t colon = line.rfind(": ", avg);
        if (colon == std::string::npos) continue;
        float loss = 0, average = 0;
        if (std::sscanf(line.c_str() + colon + 2, "%f, %f", &loss, &average) == 2) losses.push_back(loss);
    }
    return losses;
}

// The number printed after key (-1 when key is not there).
inline float number_after(const std::string &text, const std::string &key) {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? -1.f : std::stof(text.substr(at + key.size()));
}

inline float mean_of_last(const std::vector<float> &v, std::size_t n) {
    float sum = 0;
    for (std::size_t i = v.size() - n; i < v.size(); ++i) sum += v[i];
    return sum / static_cast<float>(n);
}

// A trainer's line run to its end: status 0, steps progress lines, and the last four losses averaging under half the
// first (the network learns). Call through ASSERT_NO_FATAL_FAILURE.
inline void run_learning_trainer(const std::string &args, std::size_t steps, cli_result *res) {
    *res = run_quillax(args);
    ASSERT_EQ(res->status, 0) << args << "\n" << res->err;
    std::vector<float> losses = progress_losses(res->out);
    ASSERT_EQ(losses.size(), steps) << args << "\n" << res->out;
    EXPECT_LT(mean_of_last(losses, 4), .5f * losses[0]) << args << "\n" << res->out;
}

// A line, the status it must end with, and a text its standard error must hold.
struct cli_refusal {
    std::string args;
    int status;
    std::string message;
};

inline void expect_refusals(const std::vector<cli_refusal> &rows) {
    for (const cli_refusal &r : rows) {
        cli_result res = run_quillax(r.args);
        EXPECT_EQ(res.status, r.status) << r.args << "\n" << res.err;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << r.args << "\n" << res.err;
    }
}

}  // namespace qxtest::small_apps
