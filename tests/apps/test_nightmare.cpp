// The picture optimiser: its small arithmetic (activation filter, smoothing term, picture names), one excitation
// step on a small convolutional network, and the nightmare command run as a user runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/nightmare.h"
#include "apps_test_support.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {
namespace qxt_apps_test_nightmare {
using qxtest::apps::read_text;

const char *kCfg = "[net]\nbatch=1\nwidth=24\nheight=24\nchannels=3\n"
                   "[convolutional]\nbatch_normalize=1\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
                   "[maxpool]\nsize=2\nstride=2\n"
                   "[convolutional]\nfilters=6\nsize=3\nstride=1\npad=1\nactivation=linear\n";

// The network's cfg, weights as the parser initialises them, and a 24 x 24 picture of smooth gradients.
struct nightmare_files {
    std::string cfg, weights, picture;
    nightmare_files() {
        cfg = qxtest::write_file("nm.cfg", kCfg);
        weights = qxtest::temp_dir() + "/nm.weights";
        current_gpu_index = -1;
        qx_srand(3);
        network net = parse_network_cfg(cfg.c_str());
        save_weights(net, weights.c_str());
        free_network(net);
        image im = test_picture();
        picture = qxtest::temp_dir() + "/pic";
        save_image_png(im, picture.c_str());
        picture += ".png";
        free_image(im);
    }
    static image test_picture() {
        image im = make_image(24, 24, 3);
        for (int i = 0; i < 24 * 24 * 3; ++i) im.data[i] = .4f + .2f * static_cast<float>(i % 24) / 24.f;
        return im;
    }
};

TEST(Nightmare, SmallArithmetic) {
    float values[] = {1, 2, 3, 10};
    keep_above_mean_stddev(values, values, 4, 1);
    EXPECT_EQ(std::vector<float>(values, values + 4), (std::vector<float>{0, 0, 0, 10}));
    float signed_values[] = {-1, 2, -3};
    EXPECT_FLOAT_EQ(array_abs_mean(signed_values, 3), 2);

    // A 2 x 1 picture (0, 1), radius 1: each pixel is pulled towards its neighbour by lambda x the difference.
    image recon = make_image(2, 1, 1), update = make_image(2, 1, 1);
    recon.data[1] = 1;
    smooth_image_gradient(recon, update, .5f, 1);
    EXPECT_FLOAT_EQ(update.data[0], .5f);
    EXPECT_FLOAT_EQ(update.data[1], -.5f);
    free_image(recon);
    free_image(update);

    EXPECT_EQ(nightmare_picture_name(nullptr, "data/dog.jpg", "cfg/vgg.cfg", 10, 3), "dog_vgg_10_000003");
    EXPECT_EQ(nightmare_picture_name("out", "dog.jpg", "vgg.cfg", 10, 3), "out/dog_vgg_10_000003");
}

float layer_energy(network &net, const image &im, int index) {
    network_predict(net, im.data);
    const layer &l = net.layers[index];
    float sum = 0;
    for (int i = 0; i < l.outputs; ++i) sum += l.output[i] * l.output[i];
    return sum;
}

// Steps with every activation fed back climb the layer's energy; the network keeps its layer count and size, the
// pixels stay in 0..1, and a layer the network lacks changes nothing.
TEST(Nightmare, StepsExciteTheLayerAndKeepTheNetwork) {
    nightmare_files f;
    current_gpu_index = -1;
    qx_srand(11);
    network net = parse_network_cfg(f.cfg.c_str());
    load_weights(&net, f.weights.c_str());
    image im = nightmare_files::test_picture();
    const float before = layer_energy(net, im, 2);
    for (int s = 0; s < 5; ++s) ASSERT_EQ(optimize_picture(&net, im, 2, 1, .01f, -100, 0), 0);
    EXPECT_EQ(net.n, 3);
    EXPECT_EQ(net.w, 24);
    EXPECT_EQ(net.h, 24);
    EXPECT_GT(layer_energy(net, im, 2), before * 1.01f);

    ASSERT_EQ(optimize_picture(&net, im, 0, .75f, 100, 1, 1), 0);
    for (int i = 0; i < 24 * 24 * 3; ++i) ASSERT_TRUE(im.data[i] >= 0 && im.data[i] <= 1) << i;
    image copy = copy_image(im);
    for (int bad : {-1, 3}) EXPECT_EQ(optimize_picture(&net, im, bad, 1, 1, 1, 1), -1) << bad;
    EXPECT_EQ(optimize_picture(&net, im, 1, 0, 1, 1, 1), -1);
    EXPECT_TRUE(std::equal(im.data, im.data + 24 * 24 * 3, copy.data));
    free_image(copy);
    free_image(im);
    free_network(net);
}

// A connected layer cannot change size: at scale 1 it is a target all the same.
TEST(Nightmare, StepAtScaleOneReachesAConnectedLayer) {
    const std::string cfg = qxtest::write_file("nm_connected.cfg", std::string(kCfg) + "[connected]\noutput=5\n");
    current_gpu_index = -1;
    network net = parse_network_cfg(cfg.c_str());
    image im = nightmare_files::test_picture();
    EXPECT_EQ(optimize_picture(&net, im, 3, 1, .01f, 0, 1), 0);
    EXPECT_EQ(net.n, 4);
    free_image(im);
    free_network(net);
}

struct run_result {
    int status;
    std::string out, err;
};

run_result nightmare(const std::string &args) {
    std::string command = std::string(QX_CLI_PATH) + " -i -1 nightmare " + args + " </dev/null >nm.out 2>nm.err";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text("nm.out"), read_text("nm.err")};
}

// One picture per cycle, named by the picture, the cfg, the layer and the cycle, of the picture's size whatever
// the zoom and rotation; the step's layer window is kept inside the network.
TEST(Nightmare, CommandSavesOnePicturePerCycle) {
    nightmare_files f;
    const std::string paths = f.cfg + " " + f.weights + " " + f.picture;
    struct row {
        std::string args, printed, saved;
    } rows[] = {
        {paths + " 2 -rounds 2 -iters 2", "1 pic_nm_2_000001", "pic_nm_2_000001.jpg"},
        {paths + " 0 -rounds 2 -iters 2 -range 7 -octaves 2 -zoom .5 -rotate .3", "1 pic_nm_0_000001",
         "pic_nm_0_000001.jpg"},
        {paths + " 2 -iters 2 -prefix sub", "0 sub/pic_nm_2_000000", "sub/pic_nm_2_000000.jpg"},
        {paths + " 2 -iters 2 -reconstruct", "features\n0 pic_nm_2_000000", "pic_nm_2_000000.jpg"},
    };
    for (const row &r : rows) {
        qxtest::apps::scoped_workdir dir("nightmare");
        ASSERT_EQ(std::system("mkdir sub"), 0);
        run_result res = nightmare(r.args);
        ASSERT_EQ(res.status, 0) << r.args << "\n" << res.err;
        EXPECT_NE(res.out.find(r.printed), std::string::npos) << r.args << "\n" << res.out;
        image saved{};
        ASSERT_TRUE(load_named_image(r.saved.c_str(), 3, saved)) << r.args;
        EXPECT_EQ(saved.w, 24);
        EXPECT_EQ(saved.h, 24);
        free_image(saved);
    }
}

// Options that would divide by zero or empty the picture, and short lines, print the usage (status 2); a layer the
// network lacks, an unreadable picture and a missing output folder fail (status 1) before any picture is saved.
TEST(Nightmare, RefusedCommandLines) {
    nightmare_files f;
    const std::string paths = f.cfg + " " + f.weights + " ";
    struct row {
        std::string args;
        int status;
        const char *message;
    } rows[] = {
        {paths + f.picture, 2, "usage:"},
        {paths + f.picture + " 1 -range 0", 2, "-range"},
        {paths + f.picture + " 1 -octaves 0", 2, "-octaves"},
        {paths + f.picture + " 1 -zoom 0", 2, "-zoom"},
        {paths + f.picture + " 1 -zoom 1.5", 2, "-zoom"},
        {paths + f.picture + " 3", 1, "layer 3 is not one of the 3 layers"},
        {paths + f.picture + " -1", 1, "layer -1 is not one of the 3 layers"},
        {paths + "/no/such.png 1", 1, "Cannot load image"},
        {paths + f.picture + " 1 -prefix /no/such/folder", 1, "Couldn't open file"},
    };
    for (const row &r : rows) {
        qxtest::apps::scoped_workdir dir("nightmare_refused");
        run_result res = nightmare(r.args);
        EXPECT_EQ(res.status, r.status) << r.args;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << r.args << "\n" << res.err;
        EXPECT_EQ(std::system("ls *.jpg >/dev/null 2>&1"), 256 * 2) << r.args;
    }
}
}  // namespace qxt_apps_test_nightmare
}  // namespace
