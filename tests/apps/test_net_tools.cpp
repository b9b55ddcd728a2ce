// The network utility commands run as a user runs them (quillax WORD ... -i -1 </dev/null) on small networks the
// tests write: the weights files they produce, checked against forward passes and hand-made files, their printed
// figures, and their refusals (missing positions, an unwritable output, a network oneoff cannot work on).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/net_tools.h"
#include "apps_test_support.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "layers/convolutional/convolutional_layer.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {
namespace qxt_apps_test_net_tools {
using qxtest::apps::read_text;

// Two convolutions (the first with batch normalization) and a connected layer with batch normalization.
std::string small_cfg(bool batchnorm) {
    std::string bn = batchnorm ? "batch_normalize=1\n" : "";
    return "[net]\nbatch=1\nwidth=5\nheight=5\nchannels=3\n"
           "[convolutional]\n" + bn + "filters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
           "[convolutional]\n" + bn + "filters=2\nsize=1\nstride=1\npad=0\nactivation=linear\n"
           "[connected]\n" + bn + "output=3\nactivation=linear\n";
}

struct run_result {
    int status;
    std::string out, err;
};

// Runs quillax with the arguments (no "-i" unless the arguments carry one), standard input closed.
run_result quillax(const std::string &args, bool cpu = true) {
    const std::string dir = qxtest::temp_dir();
    std::string command = std::string(QX_CLI_PATH) + (cpu ? " -i -1 " : " ") + args + " </dev/null >" + dir +
                          "/tool.out 2>" + dir + "/tool.err";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir + "/tool.out"), read_text(dir + "/tool.err")};
}

// Every learnable array of the network filled with small random values, so that a fold or a swap shows.
void randomize(network &net) {
    auto fill = [](float *a, int n, float low, float high) {
        for (int i = 0; a && i < n; ++i) a[i] = low + (high - low) * static_cast<float>(qx_rand()) / 32767.f;
    };
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        int n = l.type == LAYER_CONNECTED ? l.outputs : l.n;
        fill(l.biases, n, -.5f, .5f);
        fill(l.weights, l.type == LAYER_CONNECTED ? l.inputs * l.outputs : l.nweights, -.5f, .5f);
        if (!l.batch_normalize) continue;
        fill(l.scales, n, .5f, 1.5f);
        fill(l.rolling_mean, n, -.3f, .3f);
        fill(l.rolling_variance, n, .5f, 2.f);
    }
}

struct net_files {
    std::string cfg, plain_cfg, weights;
    net_files() {
        cfg = qxtest::write_file("tools_bn.cfg", small_cfg(true));
        plain_cfg = qxtest::write_file("tools_plain.cfg", small_cfg(false));
        weights = qxtest::temp_dir() + "/tools_bn.weights";
        current_gpu_index = -1;
        qx_srand(7);
        network net = parse_network_cfg(cfg.c_str());
        randomize(net);
        save_weights(net, weights.c_str());
        free_network(net);
    }
    std::string out(const std::string &name) const { return qxtest::temp_dir() + "/" + name; }
};

std::vector<float> predict(const std::string &cfg, const std::string &weights) {
    current_gpu_index = -1;
    network net = parse_network_cfg(cfg.c_str());
    load_weights(&net, weights.c_str());
    std::vector<float> input(75);
    for (int i = 0; i < 75; ++i) input[i] = static_cast<float>((i * 37) % 11) / 10.f - .4f;
    float *out = network_predict(net, input.data());
    std::vector<float> result(out, out + 3);
    free_network(net);
    return result;
}

void expect_same_outputs(const std::vector<float> &a, const std::vector<float> &b, const char *what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-3f) << what << " output " << i;
}

std::vector<float> floats_after_header(const std::string &path) {
    std::vector<char> bytes = qxtest::read_bytes(path);
    const size_t header = 20;  // major, minor, revision, 64-bit seen
    std::vector<float> f(bytes.size() > header ? (bytes.size() - header) / 4 : 0);
    if (!f.empty()) std::memcpy(f.data(), bytes.data() + header, f.size() * 4);
    return f;
}

// A copy of the weights file with every stored float set to value.
std::string constant_weights(const net_files &f, const std::string &name, float value) {
    std::vector<char> bytes = qxtest::read_bytes(f.weights);
    for (size_t at = 20; at + 4 <= bytes.size(); at += 4) std::memcpy(&bytes[at], &value, 4);
    return qxtest::write_file(name, std::string(bytes.begin(), bytes.end()));
}

// Folding batch normalization keeps what the network computes: denormalize for a network without it, reset for
// the same network with identity statistics; normalize adds identity statistics to a network without it.
TEST(NetworkTools, FoldsAndAddsKeepTheForwardPass) {
    net_files f;
    const std::vector<float> before = predict(f.cfg, f.weights);
    ASSERT_EQ(quillax("denormalize " + f.cfg + " " + f.weights + " " + f.out("folded.weights")).status, 0);
    expect_same_outputs(predict(f.plain_cfg, f.out("folded.weights")), before, "denormalize");
    ASSERT_EQ(quillax("reset " + f.cfg + " " + f.weights + " " + f.out("reset.weights")).status, 0);
    expect_same_outputs(predict(f.cfg, f.out("reset.weights")), before, "reset");
    ASSERT_EQ(quillax("normalize " + f.plain_cfg + " " + f.out("folded.weights") + " " + f.out("norm.weights")).status,
              0);
    expect_same_outputs(predict(f.cfg, f.out("norm.weights")), before, "normalize");
}

// rescale and rgbgr change the first convolution exactly as the layer routines do, and nothing after it.
TEST(NetworkTools, FirstConvolutionSurgeryTouchesOnlyThatLayer) {
    net_files f;
    struct row {
        const char *word;
        void (*change)(layer);
    } rows[] = {{"rescale", [](layer l) { rescale_weights(l, 2, -.5f); }},
                {"rgbgr", [](layer l) { rgbgr_weights(l); }}};
    for (const row &r : rows) {
        const std::string out = f.out(std::string(r.word) + ".weights");
        ASSERT_EQ(quillax(std::string(r.word) + " " + f.cfg + " " + f.weights + " " + out).status, 0) << r.word;
        current_gpu_index = -1;
        network expected = parse_network_cfg(f.cfg.c_str());
        load_weights(&expected, f.weights.c_str());
        r.change(expected.layers[0]);
        const std::string reference = f.out(std::string(r.word) + "_reference.weights");
        save_weights(expected, reference.c_str());
        free_network(expected);
        std::vector<float> got = floats_after_header(out), want = floats_after_header(reference),
                           original = floats_after_header(f.weights);
        EXPECT_EQ(got, want) << r.word;
        EXPECT_NE(got, original) << r.word;
        // Layer 0 holds 4 biases, 3 x 4 statistics and 4 x 27 weights; everything after it is as it was.
        const size_t first = 4 + 12 + 108;
        EXPECT_TRUE(std::equal(got.begin() + first, got.end(), original.begin() + first)) << r.word;
    }
}

TEST(NetworkTools, AverageIsTheMeanOfTheFiles) {
    net_files f;
    const std::string one = constant_weights(f, "ones.weights", 1), three = constant_weights(f, "threes.weights", 3);
    struct row {
        std::string args;
        bool cpu;
    } rows[] = {{"average " + f.cfg + " " + f.out("mean.weights") + " " + one + " " + three, true},
                // "-i 0" after the files is taken out, not counted as two more files
                {"average " + f.cfg + " " + f.out("mean.weights") + " " + one + " " + three + " -i 0", false}};
    for (const row &r : rows) {
        std::remove(f.out("mean.weights").c_str());
        run_result res = quillax(r.args, r.cpu);
        ASSERT_EQ(res.status, 0) << r.args << res.err;
        std::vector<float> mean = floats_after_header(f.out("mean.weights"));
        ASSERT_FALSE(mean.empty());
        for (float v : mean) ASSERT_EQ(v, 2.f) << r.args;
    }
    ASSERT_EQ(quillax("average " + f.cfg + " " + f.out("same.weights") + " " + f.weights).status, 0);
    EXPECT_EQ(floats_after_header(f.out("same.weights")), floats_after_header(f.weights));
}

TEST(NetworkTools, PartialKeepsTheFirstLayersAndClearsTheCounters) {
    net_files f;
    std::vector<char> source = qxtest::read_bytes(f.weights);
    uint64_t seen = 12345;
    std::memcpy(&source[12], &seen, sizeof seen);
    const std::string seen_file = qxtest::write_file("seen.weights", std::string(source.begin(), source.end()));
    ASSERT_EQ(quillax("partial " + f.cfg + " " + seen_file + " " + f.out("part.weights") + " 1").status, 0);
    std::vector<char> part = qxtest::read_bytes(f.out("part.weights"));
    ASSERT_EQ(part.size(), 20u + 4 * (4 + 12 + 108));
    uint64_t written = 1;
    std::memcpy(&written, &part[12], sizeof written);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(std::equal(part.begin() + 20, part.end(), source.begin() + 20));
}

TEST(NetworkTools, PrintedFigures) {
    net_files f;
    const std::string ops_cfg = qxtest::write_file("ops.cfg", "[net]\nbatch=1\nwidth=416\nheight=416\nchannels=3\n"
                                                              "[convolutional]\nfilters=16\nsize=3\nstride=1\npad=1\n"
                                                              "activation=linear\n");
    struct row {
        std::string args, expected;
    } rows[] = {
        {"ops " + ops_cfg, "Floating Point Operations: 149520384\nFloating Point Operations: 0.15 Bn\n"},
        {"speed " + f.cfg + " 3", "\n3 evals, "},
        {"speed " + f.cfg + " 0", "\n1000 evals, "},
        {"speed " + f.cfg, "\n1000 evals, "},
        {"statistics " + f.cfg + " " + f.weights, "\n\n\nConnected Layer 2\n"},
    };
    for (const row &r : rows) {
        run_result res = quillax(r.args);
        EXPECT_EQ(res.status, 0) << r.args << res.err;
        EXPECT_NE(res.out.find(r.expected), std::string::npos) << r.args << "\n" << res.out;
    }
}

// The filter pictures of every convolutional layer, with weights and with the parser's own.
TEST(NetworkTools, VisualizeSavesTheFilterPictures) {
    net_files f;
    for (const std::string &weights : {f.weights, std::string()}) {
        qxtest::apps::scoped_workdir dir("visualize");
        ASSERT_EQ(quillax("visualize " + f.cfg + " " + weights).status, 0) << weights;
        for (const char *name : {"Layer 0.png", "Layer 1.png", "Layer 1: Output.png"})
            EXPECT_FALSE(dir.file(name).empty()) << name << " " << weights;
        EXPECT_TRUE(dir.file("Layer 2.png").empty());
    }
}

// The layer before the last takes 9372 stored filters behind its first 5, then its first third is repeated twice.
TEST(NetworkTools, OneoffShiftsAndRepeatsTheFilters) {
    const int n = 9377, stored = 9372;
    const std::string cfg = qxtest::write_file(
        "oneoff.cfg", "[net]\nbatch=1\nwidth=1\nheight=1\nchannels=1\n[convolutional]\nfilters=9377\nsize=1\n"
                      "stride=1\npad=0\nactivation=linear\n[connected]\noutput=1\nactivation=linear\n");
    std::string file(20, '\0');
    file[4] = 2;  // version 0.2: a 64-bit seen count follows
    auto put = [&file](float v) { file.append(reinterpret_cast<const char *>(&v), 4); };
    for (int i = 0; i < stored; ++i) put(static_cast<float>(i + 1));   // biases
    for (int i = 0; i < stored; ++i) put(-static_cast<float>(i + 1));  // one weight per filter
    put(0);                                                             // the connected layer's bias
    for (int i = 0; i < n; ++i) put(.5f);
    const std::string weights = qxtest::write_file("oneoff.weights", file);
    const std::string out = qxtest::temp_dir() + "/oneoff_out.weights";
    run_result res = quillax("oneoff " + cfg + " " + weights + " " + out);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("9377\n"), std::string::npos);
    std::vector<float> got = floats_after_header(out);
    ASSERT_EQ(got.size(), static_cast<size_t>(2 * n + 1 + n));
    const int t = n / 3, two_thirds = 2 * n / 3;
    EXPECT_EQ(got[5], 1.f);
    EXPECT_EQ(got[t - 1], static_cast<float>(t - 5));
    EXPECT_EQ(got[n - 1], static_cast<float>(stored));
    EXPECT_EQ(got[n + n - 1], -static_cast<float>(stored));
    for (int i = 0; i < t; ++i) {
        ASSERT_EQ(got[t + i], got[i]) << i;
        ASSERT_EQ(got[two_thirds + i], got[i]) << i;
        ASSERT_EQ(got[n + two_thirds + i], got[n + i]) << i;
    }
    EXPECT_EQ(got[2 * n], 0.f);
    EXPECT_EQ(got[2 * n + 1], .5f);
}

// Wrong command lines print the usage (status 2); an output that cannot be written and a network oneoff cannot
// work on fail (status 1) before anything is written.
TEST(NetworkTools, RefusedCommandLines) {
    net_files f;
    const std::string out = f.out("refused.weights");
    struct row {
        std::string args;
        int status;
        const char *message;
    } rows[] = {
        {"average " + f.cfg + " " + out, 2, "usage:"},
        {"rgbgr " + f.cfg + " " + f.weights, 2, "usage:"},
        {"denormalize " + f.cfg, 2, "usage:"},
        {"statistics " + f.cfg, 2, "usage:"},
        {"ops", 2, "usage:"},
        {"speed " + f.cfg + " many", 2, "usage:"},
        {"partial " + f.cfg + " " + f.weights + " " + out, 2, "usage:"},
        {"partial " + f.cfg + " " + f.weights + " " + out + " x1", 2, "usage:"},
        {"visualize", 2, "usage:"},
        {"normalize " + f.cfg + " " + f.weights + " /no/such/folder/out.weights", 1, "Couldn't open file"},
        {"average " + f.cfg + " /no/such/folder/out.weights " + f.weights, 1, "Couldn't open file"},
        {"oneoff " + f.cfg + " " + f.weights + " " + out, 1, "at least 9377 filters"},
    };
    for (const row &r : rows) {
        std::remove(out.c_str());
        run_result res = quillax(r.args);
        EXPECT_EQ(res.status, r.status) << r.args;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << r.args << "\n" << res.err;
        EXPECT_TRUE(qxtest::read_bytes(out).empty()) << r.args;
    }
}
}  // namespace qxt_apps_test_net_tools
}  // namespace
