// The classifier command: its rules as tables, the measure on a borrowed training network, and every subcommand
// run as a user runs it (standard input closed, "-i -1") on a small set of coloured squares made here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "apps/classifier.h"
#include "apps_test_support.h"
#include "core/random.h"
#include "data/data_classification.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#if QX_GPU_HOST
#include "gpu/host/testing.h"
#endif

namespace {
namespace qxt_apps_test_classifier {
using qxtest::apps::read_text;
using qxtest::apps::without_feature_notes;

TEST(ClassifierRules, LossAverage) {
    float avg = classifier_average_loss(-1, 5);
    EXPECT_FLOAT_EQ(avg, 5);
    EXPECT_FLOAT_EQ(classifier_average_loss(avg, 3), 4.8f);
    EXPECT_FLOAT_EQ(classifier_average_loss(std::nanf(""), 2), 2);
    EXPECT_FLOAT_EQ(classifier_average_loss(INFINITY, 2), 2);
}

TEST(ClassifierRules, TopkAndCheckpointCadence) {
    const struct {
        int last, images, batch, subdivisions, burn_in, due;
    } topk[] = {
        {0, 1000, 64, 1, 0, 100},     // 2 x 1000 / 64 = 31, raised to 100
        {100, 1000, 64, 1, 0, 131},   // from the last check
        {0, 1000, 16, 4, 0, 100},     // batch x subdivisions
        {0, 1000, 64, 1, 500, 500},   // not before burn_in
        {0, 100000, 64, 1, 500, 3125},
    };
    for (const auto &r : topk)
        EXPECT_EQ(next_topk_iteration(r.last, r.images, r.batch, r.subdivisions, r.burn_in), r.due) << r.last;
    // Resumed at 2050: numbered at 3050 (not 3000), "_last" at 2150 (not 2100).
    const struct {
        int iteration, mark, period;
        bool due;
    } saves[] = {{3000, 2050, 1000, false}, {3049, 2050, 1000, false}, {3050, 2050, 1000, true},
                 {2100, 2050, 100, false},  {2150, 2050, 100, true},    {100, 0, 100, true}, {99, 0, 100, false}};
    for (const auto &r : saves)
        EXPECT_EQ(classifier_checkpoint_due(r.iteration, r.mark, r.period), r.due) << r.iteration << " " << r.mark;
}

TEST(ClassifierRules, TruthClassesAndBounds) {
    char cat[] = "cat", dog[] = "dog", empty[] = "";
    char *names[] = {cat, dog};
    const struct {
        const char *path;
        int truth;
    } rows[] = {{"a/dog_cat.png", 0}, {"a/cat_dog.png", 0}, {"a/dog.png", 1}, {"a/bird.png", -1}};
    for (const auto &r : rows) EXPECT_EQ(classifier_truth_class(r.path, names, 2), r.truth) << r.path;
    char *with_empty[] = {empty, dog};
    EXPECT_EQ(classifier_truth_class("a/x.png", with_empty, 2), -1);

    EXPECT_EQ(ranked_classes(5, 3), 3);
    EXPECT_EQ(ranked_classes(2, 10), 2);
    for (auto [m, parts] : std::vector<std::pair<int, int>>{{2500, 2}, {999, 1}, {0, 1}, {1000, 1}, {3000, 3}})
        EXPECT_EQ(validcrop_parts(m), parts) << m;
    int x = 0, y = 0;
    try_crop_origin(512, 256, &x, &y);
    EXPECT_EQ(x, 144);
    EXPECT_EQ(y, 16);
    EXPECT_EQ(class_label(names, 2, 1), "dog");
    EXPECT_EQ(class_label(names, 2, 4), "4");

    // A 640 x 480 picture for a 224 x 224 network: 298 x 224, cropped at (37, 0).
    image im = make_image(640, 480, 3);
    image r = resize_min(im, 224);
    EXPECT_EQ(r.w, 298);
    EXPECT_EQ(r.h, 224);
    EXPECT_EQ((r.w - 224) / 2, 37);
    free_image(r);
    free_image(im);

    char text[] = "cat 0.75", bare[] = "dog";
    char *labels[] = {text, bare};
    float *v = get_regression_values(labels, 2);
    EXPECT_STREQ(text, "cat");
    EXPECT_FLOAT_EQ(v[0], .75f);
    EXPECT_FLOAT_EQ(v[1], 0);
    std::free(v);
}

// A tiny classifier of red and green squares at 16 x 16. Batch normalization over a few pictures of one colour
// would take the colour out, so only the statistics test asks for it.
std::string squares_cfg(int batch, int max_batches, bool batch_normalize = false) {
    return "[net]\nbatch=" + std::to_string(batch) + "\nsubdivisions=1\nwidth=16\nheight=16\nchannels=3\n"
           "momentum=0.9\ndecay=0.0005\nlearning_rate=0.05\nburn_in=0\npolicy=constant\nmax_batches=" +
           std::to_string(max_batches) + "\nmin_crop=16\nmax_crop=18\nflip=1\n" +
           "[convolutional]\nbatch_normalize=" + (batch_normalize ? "1" : "0") +
           "\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
           "[maxpool]\nsize=2\nstride=2\n"
           "[convolutional]\nfilters=2\nsize=1\nstride=1\npad=1\nactivation=linear\n"
           "[avgpool]\n[softmax]\n";
}

// Pictures <i>_red.png and <i>_green.png of a bright square on a dark background, the list, names, data and cfg.
struct squares_set {
    std::string root, backup, data, list;
    std::vector<std::string> paths;
    explicit squares_set(const std::string &name, int count = 10, const std::string &data_extra = "") {
        root = qxtest::temp_dir() + "/" + name;
        backup = root + "/backup";
        if (std::system(("rm -rf '" + root + "' && mkdir -p '" + backup + "' '" + root + "/pics'").c_str()) != 0)
            std::abort();
        for (int i = 0; i < count; ++i) {
            const bool red = i % 2 == 0;
            const int w = 18 + i % 5, h = 16 + i % 3;
            image im = make_image(w, h, 3);
            for (int k = 0; k < 3; ++k)
                for (int p = 0; p < w * h; ++p) im.data[k * w * h + p] = .1f;
            for (int yy = 3; yy < h - 3; ++yy)
                for (int xx = 3; xx < w - 3; ++xx) im.data[(red ? 0 : 1) * w * h + yy * w + xx] = .95f;
            const std::string stem = root + "/pics/" + std::to_string(i) + (red ? "_red" : "_green");
            save_image_png(im, stem.c_str());
            free_image(im);
            paths.push_back(stem + ".png");
        }
        std::string text;
        for (const auto &p : paths) text += p + "\n";
        list = write("train.list", text);
        write("names", "red\ngreen\n");
        data = write("set.data", "classes=2\ntrain=" + list + "\nvalid=" + list + "\ntest=" + list + "\nlabels=" +
                                     root + "/names\nnames=" + root + "/names\nbackup=" + backup + "\n" + data_extra);
    }
    std::string write(const std::string &name, const std::string &text) const {
        const std::string path = root + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    }
    std::string cfg(int batch, int max_batches, bool batch_normalize = false) const {
        return write("squares.cfg", squares_cfg(batch, max_batches, batch_normalize));
    }
    bool exists(const std::string &file) const {
        struct stat st{};
        return stat((backup + "/" + file).c_str(), &st) == 0;
    }
};

struct cli_result {
    int status;
    std::string out, err;
};

// Runs "quillax -i -1 <args>" in root with standard input closed (or fed from input).
cli_result classifier_cli(const squares_set &set, const std::string &args, const std::string &input = "") {
    const std::string out = set.root + "/cli.out", err = set.root + "/cli.err";
    std::string feed = "</dev/null";
    if (!input.empty()) feed = "<'" + set.write("cli.in", input) + "'";
    const std::string command = "cd '" + set.root + "' && " QX_CLI_PATH " -i -1 " + args + " " + feed + " >" + out +
                                " 2>" + err;
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, without_feature_notes(read_text(out)), read_text(err)};
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The loss and its running average of the progress line of iteration i ("i, epochs: loss, avg avg, ...").
bool progress_values(const std::string &out, int i, double *loss, double *avg) {
    char lead_text[32];
    std::snprintf(lead_text, sizeof lead_text, "\n%d, ", i);
    const std::string lead = lead_text;
    const std::size_t at = out.find(lead);
    if (at == std::string::npos) return false;
    double epochs = 0;
    return std::sscanf(out.c_str() + at + lead.size(), "%lf: %lf, %lf avg", &epochs, loss, avg) == 3;
}

uint64_t weights_images_seen(const std::string &path) {
    const std::string bytes = read_text(path);
    uint64_t seen = 0;
    if (bytes.size() >= 20) std::memcpy(&seen, bytes.data() + 12, sizeof seen);
    return seen;
}

// Trains from scratch past one "_last" checkpoint: the loss falls, the files are whole and no temporary one stays;
// resuming goes on from the images seen, "-clear" starts again.
TEST(ClassifierTrain, LearnsSavesAndResumes) {
    squares_set set("cls_train");
    const std::string cfg = set.cfg(4, 120);
    cli_result r = classifier_cli(set, "classifier train " + set.data + " " + cfg + " -topk");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("squares\n1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Learning Rate: 0.05, Momentum: 0.9, Decay: 0.0005\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n10\nLoaded: "), std::string::npos) << "the training image count";
    double first = 0, first_avg = 0, last = 0, last_avg = 0;
    ASSERT_TRUE(progress_values(r.out, 1, &first, &first_avg)) << r.out;
    ASSERT_TRUE(progress_values(r.out, 120, &last, &last_avg)) << r.out;
    // The first average is the loss itself through 0.9 x + 0.1 x in float, both printed to six places: a value
    // near a rounding boundary of the sixth place comes out one unit apart.
    EXPECT_NEAR(first, first_avg, 1.5e-6);
    EXPECT_LT(last_avg, first_avg * .5) << "the loss falls";
    EXPECT_NE(r.out.find("\n1, 0.400: "), std::string::npos) << "epochs: 4 images of 10";
    EXPECT_NE(r.out.find(" avg, 0.050000 rate, "), std::string::npos);
    EXPECT_NE(r.out.find(", 480 images, "), std::string::npos);
    // The top-k check: announced every 10 iterations, measured at 100 (2 x 10 / 4 = 5, raised to 100) and at the end.
    EXPECT_NE(r.err.find("\n (next TOP5 calculation at 100 iterations) "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" TOP calculation...\n"), std::string::npos);
    EXPECT_NE(r.out.find("\r9: top 1: "), std::string::npos) << "the running line is overwritten in place";
    EXPECT_NE(r.out.find("\n accuracy top5 = 1.000000 \n"), std::string::npos) << "k is lowered to the 2 classes";
    EXPECT_NE(r.out.find("\n120, "), std::string::npos);
    EXPECT_EQ(r.out.find("\n121, "), std::string::npos);
    EXPECT_TRUE(set.exists("squares_last.weights"));
    EXPECT_TRUE(set.exists("squares_final.weights"));
    EXPECT_FALSE(set.exists("squares_1000.weights"));
    EXPECT_EQ(weights_images_seen(set.backup + "/squares_last.weights"), 400u);
    EXPECT_EQ(weights_images_seen(set.backup + "/squares_final.weights"), 480u);
    EXPECT_NE(std::system(("ls '" + set.backup + "' | grep -q tmp").c_str()), 0) << "no temporary file stays";

    const std::string longer = set.cfg(4, 125);
    r = classifier_cli(set, "classifier train " + set.data + " " + longer + " " + set.backup + "/squares_last.weights");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\n1, "), std::string::npos);
    EXPECT_NE(r.out.find("\n101, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n125, "), std::string::npos);
    EXPECT_EQ(weights_images_seen(set.backup + "/squares_final.weights"), 500u);

    const std::string shorter = set.cfg(4, 2);
    r = classifier_cli(set, "classifier train " + set.data + " " + shorter + " " + set.backup +
                                "/squares_last.weights -clear");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n1, "), std::string::npos);
    EXPECT_EQ(weights_images_seen(set.backup + "/squares_final.weights"), 8u);
}

// max_batches 0 trains until stopped; a kill at any moment leaves the checkpoint whole (written under another name
// and renamed).
TEST(ClassifierTrain, AKilledRunKeepsWholeCheckpoints) {
    squares_set set("cls_kill");
    const std::string cfg = set.cfg(2, 0);
    const std::string command = "cd '" + set.root + "' && exec " QX_CLI_PATH " -i -1 classifier train " + set.data +
                                " " + cfg + " </dev/null >train.out 2>train.err";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Until the first "_last" checkpoint is there, then, a few iterations on, a kill with no warning.
    const std::string last = set.backup + "/squares_last.weights";
    for (int wait = 0; wait < 2000 && weights_images_seen(last) < 200; ++wait) usleep(10000);
    usleep(100000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GE(weights_images_seen(last), 200u) << read_text(set.root + "/train.out");
    EXPECT_EQ(weights_images_seen(last) % 200, 0u) << "saved every 100 iterations of 2 pictures";
    // The file is whole: as long as a save of the same network.
    current_gpu_index = -1;
    network net = parse_network_cfg(cfg.c_str());
    const std::string fresh = set.root + "/fresh.weights";
    save_weights(net, fresh.c_str());
    free_network(net);
    const std::size_t expected = read_text(fresh).size();
    const std::string bytes = read_text(last);
    EXPECT_EQ(bytes.size(), expected);
}

// A contrastive network without a class output measures its top-k through its [contrastive] layer; without one
// (its loss from a [softmax] inside) the value is 0, with one warning for the whole run.
TEST(ClassifierTrain, ContrastiveTopkWithoutAContrastiveLayer) {
    squares_set set("cls_contrastive");
    const std::string cfg = set.write("contrastive.cfg",
                                      "[net]\nbatch=4\nsubdivisions=1\nwidth=16\nheight=16\nchannels=3\n"
                                      "learning_rate=0.01\npolicy=constant\nmax_batches=101\ncontrastive=1\n"
                                      "[convolutional]\nfilters=2\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
                                      "[avgpool]\n[softmax]\n[connected]\noutput=4\nactivation=linear\n");
    cli_result r = classifier_cli(set, "classifier train " + set.data + " " + cfg + " -topk");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string warning = " Warning: -topk on a contrastive network without a [contrastive] layer measures 0 ";
    const std::size_t first = r.err.find(warning);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "one warning";
    const std::string accuracy = "\n accuracy top5 = 0.000000 \n";
    const std::size_t at = r.out.find(accuracy);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(accuracy, at + 1), std::string::npos) << "at 100 and at the end";
    EXPECT_EQ(r.out.find(" TOP calculation...\n"), std::string::npos) << "no picture measure";
}

// A [contrastive] layer without a head reads one truth value per class: with the data file's classes it trains
// (its loss is not 0); left out (1000) it is refused at the start, before anything is saved.
TEST(ClassifierTrain, ContrastiveLayerReadsTheDataFilesClasses) {
    squares_set set("cls_contrastive_classes");
    const std::string net = "[net]\nbatch=4\nsubdivisions=1\nwidth=16\nheight=16\nchannels=3\nlearning_rate=0.01\n"
                            "policy=constant\nmax_batches=3\ncontrastive=1\n"
                            "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
                            "[avgpool]\n[contrastive]\n";
    cli_result r = classifier_cli(set, "classifier train " + set.data + " " + set.write("two.cfg", net + "classes=2\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    double loss = 0, avg = 0, largest = 0;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(progress_values(r.out, i, &loss, &avg)) << r.out;
        largest = std::max(largest, loss);
    }
    EXPECT_GT(largest, 0) << r.out;
    EXPECT_TRUE(set.exists("two_final.weights"));

    r = classifier_cli(set, "classifier train " + set.data + " " + set.write("default.cfg", net));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("reads 1000 truth values a picture (one per class: classes=1000), but the data file " +
                         set.data + " (classes=2) gives 2"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(set.exists("default_final.weights"));
}

// A training list none of whose pictures can be read is refused, naming it; one with some that cannot trains on
// stand-ins for them (noted in bad.list) and says at its end how many it replaced.
TEST(ClassifierTrain, UnreadablePicturesOfTheList) {
    squares_set set("cls_unreadable", 2);
    const std::string cfg = set.cfg(4, 3);
    const std::string missing = set.write("missing.list", "nowhere/0_red.png\nnowhere/1_green.png\n");
    const std::string none = set.write("none.data", "classes=2\ntrain=" + missing + "\nlabels=" + set.root +
                                                        "/names\nbackup=" + set.backup + "\n");
    cli_result r = classifier_cli(set, "classifier train " + none + " " + cfg);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("classifier train: none of the 2 pictures listed in " + missing +
                         " can be read (the first, \"nowhere/0_red.png\": "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("\n1, "), std::string::npos) << "nothing trained";
    EXPECT_FALSE(set.exists("squares_final.weights"));

    // One readable picture of four: 16 drawn (three iterations and the load in flight) are all but surely not all it.
    const std::string some = set.write("some.list", set.paths[0] + "\nnowhere/2_red.png\nnowhere/3_green.png\n"
                                                    "nowhere/4_red.png\n");
    const std::string partly = set.write("partly.data", "classes=2\ntrain=" + some + "\nlabels=" + set.root +
                                                            "/names\nbackup=" + set.backup + "\n");
    r = classifier_cli(set, "classifier train " + partly + " " + cfg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(set.exists("squares_final.weights"));
    long reported = -1;
    const std::size_t at = r.err.find("classifier train: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "classifier train: %ld pictures could not be read", &reported), 1);
    long messages = 0;
    for (std::size_t p = r.err.find("Cannot load image \"nowhere/"); p != std::string::npos;
         p = r.err.find("Cannot load image \"nowhere/", p + 1))
        ++messages;
    EXPECT_GT(reported, 0);
    EXPECT_EQ(reported, messages) << r.err;
    EXPECT_NE(r.err.find("were replaced by stand-ins (their paths are in bad.list)"), std::string::npos);
    EXPECT_NE(read_text(set.root + "/bad.list").find("nowhere/"), std::string::npos);
}

// The measure during training borrows the live network: its batch comes back, its workspace stays, and the next
// training step runs on the same arrays.
TEST(ClassifierValid, BorrowedTrainingNetworkKeepsItsWorkspace) {
    squares_set set("cls_borrow");
    const std::string cfg = set.cfg(4, 10);
    current_gpu_index = -1;
    qx_srand(5);
    network net = parse_network_cfg(cfg.c_str());
    float *workspace = net.workspace;
    testing::internal::CaptureStdout();
    const float accuracy = validate_classifier_single(set.data.c_str(), cfg.c_str(), nullptr, &net, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_GE(accuracy, 0.f);
    EXPECT_LE(accuracy, 1.f);
    EXPECT_NE(printed.find("\r9: top 1: "), std::string::npos) << printed;
    EXPECT_EQ(net.workspace, workspace);
    EXPECT_EQ(net.batch, 4);
    for (int i = 0; i < net.n; ++i) EXPECT_EQ(net.layers[i].batch, 4) << i;
    char red[] = "red", green[] = "green";
    char *labels[] = {red, green};
    std::vector<char *> paths;
    for (const auto &p : set.paths) paths.push_back(const_cast<char *>(p.c_str()));
    data d = load_classification_data(paths.data(), 4, 0, labels, 2, 16, 16);
    const float loss = train_network(net, d);
    EXPECT_TRUE(std::isfinite(loss));
    free_data(d);
    free_network(net);
}

// Every measure and tool on a trained classifier, as the documentation shows them.
TEST(ClassifierCommand, SubcommandsOnATrainedClassifier) {
    squares_set set("cls_tools");
    const std::string cfg = set.cfg(4, 60);
    ASSERT_EQ(classifier_cli(set, "classifier train " + set.data + " " + cfg).status, 0);
    const std::string weights = set.backup + "/squares_final.weights";
    const std::string paths = set.data + " " + cfg + " " + weights;

    cli_result r = classifier_cli(set, "classifier valid " + paths);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" TOP calculation...\n\n0: top 1: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n9: top 1: 1.000000, top 1: 1.000000"), std::string::npos) << r.out;

    for (const char *sub : {"valid10", "validfull", "validmulti"}) {
        r = classifier_cli(set, std::string("classifier ") + sub + " " + paths);
        ASSERT_EQ(r.status, 0) << sub << r.err;
        EXPECT_NE(r.out.find("\n9: top 1: "), std::string::npos) << sub << r.out;
    }
    r = classifier_cli(set, "classifier validfull " + paths);
    EXPECT_NE(r.out.find("\n9: top 1: 1.000000, top 1: 1.000000\n"), std::string::npos) << r.out;

    // Under 1000 paths: one part of all 10.
    r = classifier_cli(set, "classifier validcrop " + paths);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Loaded: 10 images in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1: top 1: 1.000000, top 1: 1.000000, "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n2: top 1: "), std::string::npos);

    // 10 paths at batch 4: loads of 4, 4 and 2; one row of two outputs per picture, in list order.
    r = classifier_cli(set, "classifier test " + paths);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(", 4 images, 4 total\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 4 images, 8 total\n"), std::string::npos);
    EXPECT_NE(r.err.find(", 2 images, 10 total\n"), std::string::npos);
    std::vector<std::string> rows;
    for (const std::string &line : lines_of(r.out))
        if (line.find(set.root + "/pics/") == 0) rows.push_back(line);
    ASSERT_EQ(rows.size(), 10u) << r.out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].find(set.paths[i] + "\t"), 0u) << rows[i];
        EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), '\t'), 2) << rows[i];
    }

    r = classifier_cli(set, "classifier label " + paths);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const std::string &line : lines_of(r.out))
        if (line == "red" || line == "green") names.push_back(line);
    EXPECT_EQ(names, (std::vector<std::string>{"red", "green", "red", "green", "red", "green", "red", "green", "red",
                                               "green"}));

    // predict names the class; k 10 of 2 classes prints 2; without a picture it reads paths until input ends.
    r = classifier_cli(set, "classifier predict " + paths + " " + set.paths[1] + " -t 10");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" classes = 2, output in cfg = 2 \n16 16\n" + set.paths[1] + ": Predicted in "),
              std::string::npos)
        << r.out;
    const std::size_t ranked = r.out.find(" milli-seconds.\ngreen: ");
    ASSERT_NE(ranked, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nred: ", ranked), std::string::npos);
    r = classifier_cli(set, "classifier predict " + paths, set.paths[0] + "\n" + set.paths[3] + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> typed = lines_of(r.out);
    std::vector<std::string> answers;
    for (std::size_t i = 0; i + 2 < typed.size(); ++i) {
        if (typed[i].find(": Predicted in ") == std::string::npos) continue;
        answers.push_back(typed[i + 1].substr(0, typed[i + 1].find(':')));
        EXPECT_EQ(typed[i + 2].find("Enter Image Path: "), 0u) << "k 1: one class, then the next prompt";
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"red", "green"})) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 18), "Enter Image Path: ") << "the loop ends at the end of input";

    // try: the statistics of the first layer's 8 channels (folded away here: none), its outputs, the best class.
    r = classifier_cli(set, "classifier try " + paths + " " + set.paths[0] + " 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(set.paths[0] + ": Predicted in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" seconds.\nred: "), std::string::npos) << r.out;
}

// try prints the batch-normalization statistics of every channel of the layer (unfolded weights) and its outputs.
TEST(ClassifierCommand, TryPrintsStatisticsAndOutputs) {
    squares_set set("cls_try", 2);
    const std::string cfg = set.cfg(1, 1, true);
    cli_result r = classifier_cli(set, "classifier try " + set.data + " " + cfg + " \"\" " + set.paths[0] + " 0");
    ASSERT_EQ(r.status, 0) << r.err;
    int fields = 0, triples = 0;
    for (const std::string &line : lines_of(r.out)) {
        float a, b, c;
        char rest;
        const int n = std::sscanf(line.c_str(), "%f %f %f%c", &a, &b, &c, &rest);
        if (n == 3) ++triples;
        else if (n == 1) ++fields;
    }
    EXPECT_EQ(triples, 8) << r.out;
    EXPECT_EQ(fields, 16 * 16 * 8) << "one line per output of the layer";
}

// Every run that tells classes by name needs a name for every class of the data file: with fewer, each is refused
// with training's message before any picture is measured or named. A measured picture whose path names no class,
// or two, is reported as training reports it, and the measure goes on.
TEST(ClassifierCommand, NamesAndClassesThatDoNotAgree) {
    squares_set set("cls_names", 4);
    const std::string cfg = set.cfg(1, 1);
    const std::string one_name = set.write("one.names", "red\n");
    const std::string data = set.write("short.data", "classes=2\nlabels=" + one_name + "\nnames=" + one_name +
                                                         "\ntrain=" + set.list + "\nvalid=" + set.list + "\ntest=" +
                                                         set.list + "\nbackup=" + set.backup + "\n");
    const std::string refusal = one_name + " names 1 classes; the data file " + data + " has classes=2";
    const std::string lines = data + " " + cfg + " \"\" ";
    for (const std::string &args :
         {"train " + data + " " + cfg, "valid " + lines, "valid10 " + lines, "validfull " + lines,
          "validmulti " + lines, "validcrop " + lines, "predict " + lines + set.paths[0], "label " + lines,
          "try " + lines + set.paths[0] + " 1"}) {
        cli_result r = classifier_cli(set, "classifier " + args);
        EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << args << "\n" << r.err;
        EXPECT_EQ(r.out.find("top 1: "), std::string::npos) << args;
        EXPECT_EQ(r.out.find("Predicted in"), std::string::npos) << args;
    }
    EXPECT_FALSE(set.exists("squares_final.weights"));

    // A picture of neither colour and one of both, after the ten of one colour each.
    std::string list = read_text(set.list);
    for (const char *name : {"/pics/blue.png", "/pics/red_green.png"}) {
        ASSERT_EQ(std::system(("cp '" + set.paths[0] + "' '" + set.root + name + "'").c_str()), 0);
        list += set.root + name + "\n";
    }
    const std::string mixed = set.write("mixed.list", list);
    const std::string mixed_data = set.write("mixed.data", "classes=2\nlabels=" + set.root + "/names\nvalid=" +
                                                               mixed + "\n");
    for (const char *sub : {"valid", "valid10", "validfull", "validmulti", "validcrop"}) {
        cli_result r = classifier_cli(set, std::string("classifier ") + sub + " " + mixed_data + " " + cfg);
        EXPECT_EQ(r.status, 0) << sub << "\n" << r.err;
        // Each on a line of its own, after the running line of the picture before.
        EXPECT_NE(r.out.find("\nToo many or too few labels: 0, " + set.root + "/pics/blue.png\n"), std::string::npos)
            << sub << "\n" << r.out;
        EXPECT_NE(r.out.find("\nToo many or too few labels: 2, " + set.root + "/pics/red_green.png\n\t label 0: red  \n"
                             "\t label 1: green  \n"),
                  std::string::npos)
            << sub << "\n" << r.out;
    }
}

TEST(ClassifierCommand, RefusedCommandLines) {
    squares_set set("cls_refused", 2);
    const std::string cfg = set.cfg(2, 2);
    const std::string nobackup = set.write("nobackup.data", "classes=2\ntrain=" + set.list + "\nlabels=" + set.root +
                                                                "/names\nbackup=" + set.root + "/missing\n");
    const std::string three = set.write("three.data", "classes=3\ntrain=" + set.list + "\nlabels=" + set.root +
                                                          "/names\nbackup=" + set.backup + "\n");
    const struct {
        std::string args;
        int status;
        const char *message;
    } rows[] = {
        {"classifier", 2, "usage: "},
        {"classifier train", 2, "usage: "},
        {"classifier train " + set.data, 2, "usage: "},
        {"classifier nosuch " + set.data + " " + cfg, 2, "usage: "},
        {"classifier try " + set.data + " " + cfg + " w " + set.paths[0], 2, "usage: "},
        {"classifier try " + set.data + " " + cfg + " \"\" " + set.paths[0] + " 1x", 2, "usage: "},
        {"classifier train " + set.data + " " + cfg + " -gpus 0,x", 2, "-gpus 0,x"},
        {"classifier train " + set.data + " " + cfg + " -gpus ,", 2, "-gpus ,"},
        {"classifier train " + set.data + " " + cfg + " -gpus 99", 2, "-gpus 99"},
        {"classify", 2, "usage: "},
        {"classify " + cfg, 2, "usage: "},
        {"art " + cfg, 2, "usage: "},
        {"classifier train " + nobackup + " " + cfg, 1, "Couldn't open file: " },
        {"classifier train " + three + " " + cfg, 1, "doesn't match to classes = 3"},
        {"classifier try " + set.data + " " + cfg + " \"\" " + set.paths[0] + " 5", 1, "layer 5 is not one of the 5"},
        {"classifier try " + set.data + " " + cfg + " \"\" " + set.paths[0] + " -1", 1, "layer -1 is not one"},
        {"classify " + cfg + " \"\" " + set.paths[0], 1, "Couldn't open file: cfg/imagenet1k.data"},
        {"classifier demo " + set.data + " " + cfg, 1, "needs a camera"},
        {"classifier gun " + set.data + " " + cfg, 1, "needs a camera"},
        {"classifier threat " + set.data + " " + cfg, 1, "needs a camera"},
        {"art " + cfg + " w", 1, "needs a camera"},
    };
    for (const auto &r : rows) {
        cli_result res = classifier_cli(set, r.args);
        EXPECT_EQ(res.status, r.status) << r.args << "\n" << res.err;
        EXPECT_NE((res.err + res.out).find(r.message), std::string::npos) << r.args << "\n" << res.err;
        EXPECT_EQ(res.out.find("\n1, "), std::string::npos) << r.args << ": nothing trained";
    }
    EXPECT_FALSE(set.exists("squares_final.weights"));
}

#if QX_GPU_HOST
// On a device (the emulated one, which the command uses only when asked to): the network trains there, and the
// top-k measure at the end borrows it there.
TEST(ClassifierTrain, OneDeviceTrainsAndMeasuresThere) {
    squares_set set("cls_one_device");
    const std::string cfg = set.cfg(4, 20);
    const std::string command = "cd '" + set.root + "' && QX_EMULATED_GPUS=1 " QX_CLI_PATH " -i 0 classifier train " +
                                set.data + " " + cfg + " -topk </dev/null >dev.out 2>dev.err";
    const int status = std::system(command.c_str());
    const std::string out = read_text(set.root + "/dev.out");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(set.root + "/dev.err");
    EXPECT_NE(out.find("\n accuracy top5 = "), std::string::npos) << out;
    EXPECT_NE(out.find("\n20, "), std::string::npos);
    EXPECT_EQ(weights_images_seen(set.backup + "/squares_final.weights"), 80u);
}

// "-gpus 0,1": two replicas, the learning rate and the pictures per iteration doubled.
TEST(ClassifierTrain, TwoDevicesTrainOneReplicaEach) {
    squares_set set("cls_two_devices");
    const std::string cfg = set.cfg(2, 4);
    const int saved = current_gpu_index.load();
    gpu_host::reset_for_tests();
    gpu_host::set_device_count(2);
    int gpus[2] = {0, 1};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    train_classifier(set.data.c_str(), cfg.c_str(), nullptr, gpus, 2, 0, 0, 1, -1, 0, 0, nullptr);
    testing::internal::GetCapturedStderr();
    const std::string printed = testing::internal::GetCapturedStdout();
    gpu_host::reset_for_tests();
    current_gpu_index = saved;
    EXPECT_NE(printed.find("squares\n2\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Learning Rate: 0.1, "), std::string::npos) << printed;
    EXPECT_NE(printed.find(", 4 images, "), std::string::npos) << printed;
    EXPECT_EQ(weights_images_seen(set.backup + "/squares_final.weights"), 8u) << "the iteration advances by 2";
}
#endif
}  // namespace qxt_apps_test_classifier
}  // namespace
