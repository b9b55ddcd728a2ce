// Every road that reads a list or records file, run as a user runs it: an empty or unreadable list is refused at
// start, naming the file, with exit status 1 and nothing written; and every trainer whose loss turns NaN or
// infinite stops, naming the iteration, with exit status 1 and the checkpoints written before left as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "apps/cifar.h"
#include "apps/training_loss_guard.h"
#include "apps_test_support.h"
#include "core/matrix.h"
#include "quillax/data.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_lists_cli {
using namespace qxtest::small_apps;

// The [net] section of a network that blows up on its second step: a learning rate no weight survives.
std::string exploding_net(const std::string &size, int batch = 2, int subdivisions = 1) {
    return join("[net]\nbatch=", batch, "\nsubdivisions=", subdivisions,
                "\nlearning_rate=1e30\nmomentum=0.9\ndecay=0\npolicy=constant\nmax_batches=6\n", size);
}

const char *const kConv = "[convolutional]\nfilters=4\nsize=3\npad=1\nstride=1\nactivation=leaky\n";

// The networks of the roads, in the working directory: cls (two classes, 8 x 8), det (an anchor head, 32 x 32),
// grid (a [detection] head, 16 x 16), pair (two pictures as 6 channels), go (19 x 19), rnn (256 symbols), sr (a
// picture four times the input), wr (a grey picture). Each has two weighted layers, so that a huge step overflows.
void write_networks() {
    const std::string size8 = "width=8\nheight=8\nchannels=3\n";
    write_text("cls.cfg", join(exploding_net(size8), kConv,
                               "[convolutional]\nfilters=2\nsize=1\nstride=1\nactivation=linear\n[avgpool]\n"
                               "[softmax]\n"));
    // dice and captcha load 1024 pictures a step; captcha scores 26 letters, dice 6 faces.
    write_text("big.cfg", join(exploding_net(size8, 1024, 16), kConv,
                               "[convolutional]\nfilters=26\nsize=1\nstride=1\nactivation=linear\n[avgpool]\n"
                               "[softmax]\n"));
    write_text("dice.cfg", join(exploding_net(size8, 1024, 16), kConv,
                                "[convolutional]\nfilters=6\nsize=1\nstride=1\nactivation=linear\n[avgpool]\n"
                                "[softmax]\n"));
    write_text("det.cfg", join(exploding_net("width=32\nheight=32\nchannels=3\n"), kConv,
                               "[convolutional]\nfilters=21\nsize=1\nstride=1\nactivation=linear\n"
                               "[vorn]\nmask=0,1,2\nanchors=4,4, 8,8, 16,16\nclasses=2\nnum=3\nrandom=0\n"));
    write_text("grid.cfg", join(exploding_net("width=16\nheight=16\nchannels=3\n"), kConv,
                                "[maxpool]\nsize=8\nstride=8\n[connected]\noutput=28\nactivation=linear\n"
                                "[detection]\nclasses=2\ncoords=4\nrescore=1\nside=2\nnum=1\n"));
    write_text("pair.cfg", join(exploding_net("width=4\nheight=4\nchannels=6\n"),
                                "[connected]\noutput=40\nactivation=logistic\n[cost]\ntype=masked\n"));
    write_text("go.cfg", join(exploding_net("width=19\nheight=19\nchannels=1\n"), kConv,
                              "[convolutional]\nfilters=1\nsize=1\nstride=1\nactivation=linear\n[softmax]\n"));
    write_text("rnn.cfg", join(exploding_net("inputs=256\ntime_steps=2\n"),
                               "[connected]\noutput=16\nactivation=leaky\n[connected]\noutput=256\n"
                               "activation=linear\n[softmax]\n"));
    write_text("sr.cfg", join(exploding_net("width=4\nheight=4\nchannels=3\n"), "[upsample]\nstride=4\n", kConv,
                              "[convolutional]\nfilters=3\nsize=3\npad=1\nstride=1\nactivation=linear\n"
                              "[cost]\ntype=sse\n"));
    write_text("tagn.cfg", join(exploding_net(size8, 1024, 16), kConv,
                                "[convolutional]\nfilters=2\nsize=1\nstride=1\nactivation=linear\n[avgpool]\n"
                                "[cost]\ntype=sse\n"));
    write_text("pairn.cfg", join(exploding_net("width=4\nheight=4\nchannels=6\n", 1024, 16),
                                 "[connected]\noutput=16\nactivation=leaky\n[connected]\noutput=40\n"
                                 "activation=linear\n[cost]\ntype=masked\n"));
    write_text("wr.cfg", join(exploding_net(size8), kConv,
                              "[convolutional]\nfilters=1\nsize=1\nstride=1\nactivation=linear\n[cost]\ntype=sse\n"));
}

// The fixed list files of the commands, each holding text, and the folders they write to.
const char *const kFixedLists[] = {
    "data/coco.trainval.txt",          "data/coco_val_5k.list",           "data/voc/test/2007_test.txt",
    "data/voc/train.txt",              "data/voc/2007_test.txt",          "data/voc.2007.test",
    "data/compare.train.list",         "data/compare.val.list",           "data/compare.sort.list",
    "data/captcha/reimgs.solved.list", "data/captcha/reimgs.fg.list",     "data/dice/dice.train.list",
    "data/dice/dice.val.list",         "tag/train.list",                  "figures.list",
    "data/imagenet/imagenet1k.train.list"};

void write_lists(const std::string &text) {
    make_dirs("data/voc/test");
    make_dirs("data/captcha");
    make_dirs("data/dice");
    make_dirs("data/imagenet");
    make_dirs("tag");
    make_dirs("backup");
    make_dirs("imagenet_backup");
    make_dirs("results");
    for (const char *list : kFixedLists) write_text(list, text);
    for (const char *list : {"train.list", "valid.list", "test.list"}) write_text(list, text);
    write_text("names.list", "face1\nface2\n");
    write_text("data/captcha/reimgs.labels.list", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq\nr\ns\nt\nu\nv\nw\n"
                                                  "x\ny\nz\n");
    write_text("sets.data", "classes=2\ntrain=train.list\nvalid=valid.list\ntest=test.list\nlabels=names.list\n"
                            "names=names.list\nbackup=backup\n");
}

// count game records whose move is the cell (3, 4) of an empty board.
void write_go_records(const char *path, int count) {
    std::string record(94, '\0');
    record[0] = 3;
    record[1] = 4;
    record[93] = '\n';
    FILE *f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < count; ++i) std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
}

bool holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(ListsCli, EmptyOrUnreadableListsAreRefusedOnEveryRoad) {
    qxtest::apps::scoped_workdir dir("lists_empty");
    write_networks();
    write_lists("");
    write_go_records("backup/go.train", 0);
    write_go_records("backup/go.test", 0);
    write_text("empty.txt", "");
    write_weights_seen("grid.cfg", "grid.weights", 0);
    write_weights_seen("det.cfg", "det.weights", 0);
    write_weights_seen("cls.cfg", "cls.weights", 0);
    write_text("named.list", "face1_a.png\n");
    write_text("topk.data", "classes=2\ntrain=named.list\nvalid=valid.list\nlabels=names.list\nbackup=backup\n");
    write_text("blank.list", "\n  \n\t\n");
    write_text("blank.data", "classes=2\nvalid=blank.list\nlabels=names.list\n");
    write_text("missing.data", "classes=2\ntrain=missing.list\nvalid=missing.list\nlabels=names.list\nbackup=backup\n");
    const struct {
        std::string args, file;
    } rows[] = {
        {"classifier train sets.data cls.cfg", "train.list"},
        {"classifier train topk.data cls.cfg -topk", "valid.list"},
        {"classifier valid sets.data cls.cfg cls.weights", "valid.list"},
        {"classifier valid10 sets.data cls.cfg cls.weights", "valid.list"},
        {"classifier validfull sets.data cls.cfg cls.weights", "valid.list"},
        {"classifier validmulti sets.data cls.cfg cls.weights", "valid.list"},
        {"classifier validcrop sets.data cls.cfg cls.weights", "valid.list"},
        {"classifier test sets.data cls.cfg cls.weights", "test.list"},
        {"classifier label sets.data cls.cfg cls.weights", "test.list"},
        {"detector train sets.data det.cfg", "train.list"},
        {"detector train sets.data det.cfg -map -dont_show", "valid.list"},
        {"detector map sets.data det.cfg det.weights", "valid.list"},
        {"detector valid sets.data det.cfg det.weights", "valid.list"},
        {"detector recall sets.data det.cfg det.weights", "valid.list"},
        {"detector calc_anchors sets.data -num_of_clusters 3 -width 32 -height 32", "train.list"},
        {"coco train grid.cfg", "data/coco.trainval.txt"},
        {"coco valid grid.cfg grid.weights", "data/coco_val_5k.list"},
        {"coco recall grid.cfg grid.weights", "data/voc/test/2007_test.txt"},
        {"vorn train grid.cfg", "data/voc/train.txt"},
        {"vorn valid grid.cfg grid.weights", "data/voc/2007_test.txt"},
        {"vorn recall grid.cfg grid.weights", "data/voc.2007.test"},
        {"compare train pair.cfg", "data/compare.train.list"},
        {"compare valid pair.cfg", "data/compare.val.list"},
        {"compare sort pair.cfg", "data/compare.sort.list"},
        {"compare battle pair.cfg", "data/compare.sort.list"},
        {"captcha train big.cfg", "data/captcha/reimgs.solved.list"},
        {"captcha valid big.cfg", "data/captcha/reimgs.fg.list"},
        {"go train go.cfg", "backup/go.train"},
        {"go valid go.cfg", "backup/go.test"},
        {"rnn train rnn.cfg -file empty.txt", "empty.txt"},
        {"dice train dice.cfg", "data/dice/dice.train.list"},
        {"dice valid dice.cfg", "data/dice/dice.val.list"},
        {"tag train cls.cfg", "tag/train.list"},
        {"writing train wr.cfg", "figures.list"},
        {"super train sr.cfg", "data/imagenet/imagenet1k.train.list"},
        {"voxel train sr.cfg", "data/imagenet/imagenet1k.train.list"},
        // Lines of blanks name nothing either.
        {"classifier valid blank.data cls.cfg cls.weights", "blank.list"},
    };
    for (const auto &r : rows) {
        const cli_result res = run_quillax(r.args);
        EXPECT_EQ(res.status, 1) << r.args << "\n" << res.err;
        EXPECT_TRUE(holds(res.err, join("Nothing to read in ", r.file, ":"))) << r.args << "\n" << res.err;
    }
    // One pair list line is no pair.
    write_text("data/compare.val.list", "face1_a.png\n");
    expect_refusals({
        {"compare valid pair.cfg", 1, "Nothing to read in data/compare.val.list: it holds no pair of pictures"},
        {"classifier train missing.data cls.cfg", 1, "Couldn't open file: missing.list"},
        {"classifier valid missing.data cls.cfg cls.weights", 1, "Couldn't open file: missing.list"},
        {"detector map missing.data det.cfg det.weights", 1, "Couldn't open file: missing.list"},
    });
    // Nothing was trained, measured or saved.
    for (const char *file : {"backup/cls_final.weights", "backup/det_final.weights", "backup/grid_final.weights",
                             "results/comp4_det_test_face1.txt", "backup/go.weights", "backup/rnn_final.weights"})
        EXPECT_FALSE(file_exists(file)) << file;
}

// The pictures the trainers read: face1_a.png (red) and face2_b.png (blue), 16 x 16, with a box label beside each
// (detector, coco, vorn) and a grey truth picture (writing); every list names both. The tag and comparison
// trainers read their truths from labels/ beside imgs/: imgs/r.jpg (class 0 held, tag 0) and imgs/b.jpg.
void write_training_set() {
    make_dirs("imgs");
    make_dirs("labels");
    write_solid_picture("imgs/r.jpg", 16, 16, .9f, .1f, .1f);
    write_solid_picture("imgs/b.jpg", 16, 16, .1f, .1f, .9f);
    write_text("labels/r.txt", "0 1\n");
    write_text("labels/b.txt", "1\n");
    ASSERT_EQ(std::rename("imgs/r.jpg", "imgs/r_iconl.jpeg"), 0);
    write_solid_picture("imgs/r.jpg", 16, 16, .9f, .1f, .1f);
    write_solid_picture("face1_a.png", 16, 16, .9f, .1f, .1f);
    write_solid_picture("face2_b.png", 16, 16, .1f, .1f, .9f);
    write_solid_picture("face1_a-label.png", 16, 16, 1, 1, 1);
    write_solid_picture("face2_b-label.png", 16, 16, 0, 0, 0);
    write_text("face1_a.txt", "0 0.5 0.5 0.5 0.5\n");
    write_text("face2_b.txt", "1 0.5 0.5 0.5 0.5\n");
    write_lists("face1_a.png\nface2_b.png\n");
    write_go_records("backup/go.train", 4);
    write_text("tag/train.list", "imgs/r_iconl.jpeg\n");
    write_text("data/compare.train.list", "imgs/r.jpg\nimgs/b.jpg\nimgs/b.jpg\nimgs/r.jpg\n");
    std::string text;
    for (int i = 0; i < 60; ++i) text += "the quick brown fox jumps over the lazy dog\n";
    write_text("text.txt", text);
}

// The progress lines printed before the stop (rnn prints them on standard error).
int progress_lines(const cli_result &res) { return static_cast<int>(progress_losses(res.out + res.err).size()); }

TEST(ListsCli, TrainersStopOnABrokenLossAndKeepTheirCheckpoints) {
    qxtest::apps::scoped_workdir dir("lists_nan");
    write_networks();
    write_training_set();
    // kept: the checkpoint the trainer would write once more had it gone on (at its end, or at its last epoch).
    const struct {
        std::string args, kept;
    } rows[] = {
        {"classifier train sets.data cls.cfg", "backup/cls_final.weights"},
        {"detector train sets.data det.cfg -dont_show", "backup/det_final.weights"},
        {"coco train grid.cfg", "backup/grid_final.weights"},
        {"vorn train grid.cfg", "backup/grid_final.weights"},
        {"go train go.cfg", "backup/go.weights"},
        {"rnn train rnn.cfg -file text.txt", "backup/rnn_final.weights"},
        {"dice train dice.cfg", "backup/dice_final.weights"},
        {"captcha train big.cfg", "imagenet_backup/big_final.weights"},
        {"super train sr.cfg", "backup/sr_final.weights"},
        {"voxel train sr.cfg", "backup/sr_final.weights"},
        {"writing train wr.cfg", "backup/wr_6.weights"},
        {"tag train tagn.cfg", "backup/tagn.weights"},
        {"compare train pairn.cfg", "backup/pairn_final.weights"},
    };
    for (const auto &r : rows) {
        write_text(r.kept, "kept");
        const cli_result res = run_quillax(r.args);
        EXPECT_EQ(res.status, 1) << r.args << "\n" << res.out << res.err;
        // The stop names the step after the last one printed (its loss, or the weights its update broke).
        const std::string stop = join("Training stopped at iteration ", progress_lines(res) + 1, ": the ");
        EXPECT_TRUE(holds(res.err, stop)) << r.args << "\n" << stop << "\n" << res.out << res.err;
        EXPECT_EQ(qxtest::apps::read_text(r.kept), "kept") << r.args;
    }
}

// The weights stored in a checkpoint: the images seen and whether every value is a finite number.
struct stored_weights {
    uint64_t seen = 0;
    bool finite = true;
};
stored_weights read_checkpoint(const std::string &path) {
    const std::string bytes = qxtest::apps::read_text(path);
    stored_weights w;
    // Three 32-bit version numbers, the 64-bit count of images seen, then the floats.
    if (bytes.size() < 20) return {0, false};
    std::memcpy(&w.seen, bytes.data() + 12, sizeof w.seen);
    for (std::size_t at = 20; at + 4 <= bytes.size(); at += 4) {
        float v = 0;
        std::memcpy(&v, bytes.data() + at, sizeof v);
        w.finite = w.finite && std::isfinite(v);
    }
    return w;
}

// A run that learns for eleven steps, then takes a step no weight survives: the ".backup" written at step 10
// stays as it was, where going on would have overwritten it with the broken weights at step 20.
TEST(ListsCli, TheCheckpointBeforeTheBreakStaysAsWritten) {
    qxtest::apps::scoped_workdir dir("lists_nan_backup");
    make_dirs("backup");
    std::string text;
    for (int i = 0; i < 60; ++i) text += "the quick brown fox jumps over the lazy dog\n";
    write_text("text.txt", text);
    write_text("late.cfg", "[net]\nbatch=2\nsubdivisions=1\ninputs=256\ntime_steps=2\nlearning_rate=0.1\n"
                           "momentum=0.9\ndecay=0\npolicy=steps\nsteps=11\nscales=1e31\nmax_batches=30\n"
                           "[connected]\noutput=16\nactivation=leaky\n[connected]\noutput=256\nactivation=linear\n"
                           "[softmax]\n");
    const cli_result res = run_quillax("rnn train late.cfg -file text.txt");
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_TRUE(holds(res.err, "Training stopped at iteration 12: the ")) << res.err;
    const stored_weights w = read_checkpoint("backup/late.backup");
    EXPECT_EQ(w.seen, 10u * 4) << "ten steps of two streams of two symbols";
    EXPECT_TRUE(w.finite);
    EXPECT_FALSE(file_exists("backup/late_final.weights"));
}

// A network on a GPU with try_fix_nan mends its values as it trains, and training goes on; on the CPU the option
// mends nothing, and the trainer stops like any other.
TEST(ListsDeathTest, OnlyAFiniteLossOrADeviceThatMendsGoesOn) {
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    const struct {
        float loss;
        int try_fix_nan, gpu_index;
        bool stops;
    } rows[] = {
        {2.5f, 0, -1, false}, {0, 0, -1, false},  {nan, 1, 0, false}, {inf, 1, 0, false},
        {nan, 0, -1, true},   {-inf, 0, -1, true}, {nan, 1, -1, true}, {inf, 0, 0, true},
    };
    for (const auto &r : rows) {
        network net{};
        net.try_fix_nan = r.try_fix_nan;
        net.gpu_index = r.gpu_index;
        if (r.stops) {
            EXPECT_EXIT(stop_on_broken_loss(net, r.loss, 7), testing::ExitedWithCode(1),
                        "Training stopped at iteration 7: the loss is ")
                << r.loss << " " << r.try_fix_nan << " " << r.gpu_index;
        } else {
            stop_on_broken_loss(net, r.loss, 7);
        }
    }
}

// A step whose update broke the weights stops the trainer on the CPU even when its loss, computed before the
// update, was finite; the CPU cannot mend them, whatever try_fix_nan says.
TEST(ListsDeathTest, BrokenWeightsStopTheTrainerOnTheCpu) {
    network net = qxtest::apps::parse_test_network(
        "broken_weights.cfg", "[net]\nbatch=1\ninputs=4\ntry_fix_nan=1\n[connected]\noutput=3\n"
                              "activation=linear\n[connected]\noutput=2\nactivation=linear\n");
    stop_on_broken_loss(net, 1.5f, 3);
    net.layers[1].biases[1] = std::numeric_limits<float>::infinity();
    EXPECT_EXIT(stop_on_broken_loss(net, 1.5f, 3), testing::ExitedWithCode(1),
                "Training stopped at iteration 3: the biases of layer 1 hold NaN or infinite values");
    net.layers[1].biases[1] = 0;
    net.layers[0].weights[5] = std::nanf("");
    EXPECT_EXIT(stop_on_broken_loss(net, 1.5f, 4), testing::ExitedWithCode(1),
                "Training stopped at iteration 4: the weights of layer 0 hold NaN or infinite values");
    free_network(net);
}

// The CIFAR trainers' loop (a run needs the whole 50000-picture set, too large here) on four pictures, an epoch
// each step: the loop stops at the second step, before its end checkpoint.
TEST(ListsDeathTest, TheCifarLoopStopsOnABrokenLoss) {
    qxtest::apps::scoped_workdir dir("lists_cifar");
    make_dirs("backup");
    network net = qxtest::apps::parse_test_network(
        "cifar_nan.cfg", join(exploding_net("width=32\nheight=32\nchannels=3\n", 4), kConv,
                              "[convolutional]\nfilters=10\nsize=1\nstride=1\nactivation=linear\n[avgpool]\n"
                              "[softmax]\n"));
    data train{};
    train.X = make_matrix(4, 32 * 32 * 3);
    train.y = make_matrix(4, 10);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 32 * 32 * 3; ++j) train.X.vals[i][j] = static_cast<float>((i + j) % 7) / 7;
        train.y.vals[i][i] = 1;
    }
    EXPECT_EXIT(cifar_training_loop(net, train, "backup", "c", 4), testing::ExitedWithCode(1),
                "Training stopped at iteration 2: the ");
    EXPECT_FALSE(file_exists("backup/c.weights"));
    free_data(train);
    free_network(net);
}

}  // namespace qxt_apps_test_lists_cli
}  // namespace
