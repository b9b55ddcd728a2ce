// The detector training loop: its rules (random resizing, checkpoint and mAP cadence, loss average) as tables,
// the set-up checks, and short runs of "detector train" on the CPU over a synthetic set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/detector_train.h"
#include "apps_test_support.h"
#include "data/synthetic_set.h"
#include "quillax/apps.h"
#include "gpu/quil_cuda.h"
#if QX_GPU_HOST
#include "gpu/host/testing.h"
#endif

namespace {
namespace qxt_apps_test_detector_train {
using qxtest::apps::read_text;

// Returns the raw status of std::system, not an exit code; callers here test for 0 or decode it.
int shell(const std::string &command) { return std::system(command.c_str()); }

TEST(DetectorTrainRules, RandomResizeCoefficient) {
    const struct {
        // The value 1 only switches resizing on and stands for the usual 1.4; the other values in
        // the table are the coefficient itself.
        float random, coefficient;
    } rows[] = {{1.f, 1.4f}, {1.5f, 1.5f}, {1.2f, 1.2f}};
    for (const auto &r : rows) EXPECT_FLOAT_EQ(random_resize_coefficient(r.random), r.coefficient) << r.random;
}

TEST(DetectorTrainRules, RandomResizeSizes) {
    const struct {
        const char *name;
        // The expected sides follow from factor * initial / step + 1, rounded and multiplied by
        // the step. For 416 and 32, factor 1 gives 13 + 1 = 14 steps, or 448, and factor 1.4 gives
        // 18.2 + 1, rounded to 19 steps, or 608.
        float factor, coefficient;
        int initial, step;
        // When set, the factor is ignored and the plan takes the largest size, as the row with
        // factor 0.8 shows.
        bool maximum;
        // The maximum comes from the same sum with the coefficient in place of the factor: 1.5 *
        // 13 + 1 = 20.5, rounded to 21 steps, or 672.
        int w, max_w;
    } rows[] = {
        {"factor 1 grows one step", 1.f, 1.4f, 416, 32, false, 448, 608},
        {"the coefficient itself", 1.4f, 1.4f, 416, 32, false, 608, 608},
        {"the inverse coefficient", 1 / 1.4f, 1.4f, 416, 32, false, 320, 608},
        {"0.95 keeps the size", .95f, 1.4f, 416, 32, false, 416, 608},
        {"0.97 would grow: snapped to the initial size", .97f, 1.4f, 416, 32, false, 416, 608},
        {"coefficient 1.5: 20.5 steps round away from zero", 1.f, 1.5f, 416, 32, false, 448, 672},
        {"the first resize takes the maximum", .8f, 1.4f, 416, 32, true, 608, 608},
        {"at least one step", .1f, 1.4f, 32, 32, false, 32, 64},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The initial side is passed for both width and height, so one expected value serves both.
        resize_plan p = plan_random_resize(r.factor, r.coefficient, r.initial, r.initial, r.step, r.maximum);
        EXPECT_EQ(p.w, r.w);
        EXPECT_EQ(p.h, r.w);
        EXPECT_EQ(p.max_w, r.max_w);
        EXPECT_EQ(p.max_h, r.max_w);
    }
    // Width and height follow their own initial sides.
    resize_plan p = plan_random_resize(1.f, 1.4f, 416, 320, 32, false);
    EXPECT_EQ(p.w, 448);
    // Height starts from 320, which is 10 steps; one more makes 11 * 32 = 352.
    EXPECT_EQ(p.h, 352);
}

TEST(DetectorTrainRules, DynamicMinibatch) {
    const struct {
        const char *name;
        // The batch grows with the area that a smaller size saves, and is then cut to 0.8 of that
        // if the result still exceeds the initial batch. 64 at ratio 2 gives 128 and then 102; at
        // ratio 1.25 it gives 80, and since 0.8 * 80 = 64 is no gain, 80 stays.
        int initial, max_w, max_h, w, h, batch;
    } rows[] = {
        {"area ratio 3.61: B = 14, 0.8 B = 11", 4, 608, 608, 320, 320, 11},
        {"at the maximum size the initial batch", 4, 608, 608, 608, 608, 4},
        {"area ratio 1.25: 1.25 x the initial batch", 64, 640, 640, 640, 512, 80},
        {"area ratio 2: 1.6 x the initial batch", 64, 640, 640, 640, 320, 102},
    };
    for (const auto &r : rows)
        EXPECT_EQ(dynamic_minibatch_size(r.initial, r.max_w, r.max_h, r.w, r.h), r.batch) << r.name;
}

TEST(DetectorTrainRules, NumberedCheckpoints) {
    const struct {
        // The mark is the iteration of the last numbered save. A run of 6000 saves every 1000
        // iterations, one of 20000 every 10000. A round iteration is due even when the mark is
        // closer: 3000 after 2050, though only 950 have passed, and 3050 because 1000 have.
        int iteration, mark, max_batches;
        bool due;
    } rows[] = {
        {1000, 0, 6000, true},    {2000, 1000, 6000, true}, {1500, 1000, 6000, false}, {999, 0, 6000, false},
        {1000, 0, 20000, false},  {10000, 0, 20000, true},  {20000, 10000, 20000, true}, {15000, 10000, 20000, false},
        {3000, 2050, 6000, true}, {2999, 2050, 6000, false}, {3050, 2050, 6000, true},
    };
    for (const auto &r : rows)
        EXPECT_EQ(numbered_checkpoint_due(r.iteration, r.mark, r.max_batches), r.due)
            << r.iteration << " mark " << r.mark << " max " << r.max_batches;
}

TEST(DetectorTrainRules, LastCheckpoints) {
    const struct {
        // The same pattern at a distance of 100: 2100 is due as a round number after a mark of
        // 2050, and 2150 because 100 iterations have passed. Iteration 0 is a multiple of 100 too
        // but has nothing to save.
        int iteration, mark;
        bool due;
    } rows[] = {
        {100, 0, true},     {200, 100, true},   {150, 100, false}, {0, 0, false},  {1, 0, false},
        {2100, 2050, true}, {2099, 2050, false}, {2150, 2050, true}, {99, 0, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(last_checkpoint_due(r.iteration, r.mark), r.due) << r.iteration << " mark " << r.mark;
}

TEST(DetectorTrainRules, MapCadence) {
    const struct {
        // The period is the number of iterations in four passes over the pictures, with 100 as the
        // least: 4 * 5000 / 64 = 312.5 becomes 312, and 4 * 1000 / 64 = 62.5 is raised to 100. The
        // batch counts together with its subdivisions, so 16 x 4 equals 64 x 1.
        int images, batch, subdivisions, period;
    } periods[] = {{5000, 64, 1, 312}, {1000, 64, 1, 100}, {5000, 16, 4, 312}, {10, 1, 1, 100}};
    for (const auto &r : periods) EXPECT_EQ(map_period(r.images, r.batch, r.subdivisions), r.period) << r.images;
    const struct {
        // The next pass comes one period after the mark, but not before the burn-in is over: 0 +
        // 312 is moved up to 1000, while 1000 + 312 stays.
        int mark, period, burn_in, next;
    } nexts[] = {{0, 312, 1000, 1000}, {1000, 312, 1000, 1312}, {0, 312, 0, 312}, {312, 312, 0, 624}};
    for (const auto &r : nexts) EXPECT_EQ(next_map_iteration(r.mark, r.period, r.burn_in), r.next) << r.mark;
    const struct {
        // A pass is due from the planned iteration on, and also at the last iteration of the run
        // even if the plan lies beyond it, as with 6000 against 6312.
        int iteration, next, max_batches;
        bool due;
    } dues[] = {{999, 1000, 6000, false}, {1000, 1000, 6000, true}, {6000, 6312, 6000, true}, {5999, 6312, 6000, false}};
    for (const auto &r : dues) EXPECT_EQ(map_due(r.iteration, r.next, r.max_batches), r.due) << r.iteration;
}

TEST(DetectorTrainRules, LossAverage) {
    // A negative average means that there is none yet, so the first loss is taken as it is.
    float avg = average_loss(-1, 5);
    EXPECT_FLOAT_EQ(avg, 5);
    // The old average weighs 0.9 and the new loss 0.1: 4.5 + 0.3 = 4.8.
    EXPECT_FLOAT_EQ(average_loss(avg, 3), 4.8f);
    // An average that is not a number would stay so for the rest of the run; it is replaced by the
    // new loss instead.
    EXPECT_FLOAT_EQ(average_loss(std::nanf(""), 2), 2);
}

TEST(DetectorTrainRules, BackupFolderWritable) {
    std::string dir = qxtest::temp_dir() + "/backup_check";
    // The folder may be left from an earlier run, and the first check needs it missing.
    ASSERT_EQ(shell("rm -rf '" + dir + "'"), 0);
    EXPECT_FALSE(backup_folder_writable(dir.c_str()));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    EXPECT_TRUE(backup_folder_writable(dir.c_str()));
    // A path that exists but is a plain file has to be refused as well.
    std::string file = qxtest::write_file("backup_check_file", "x");
    EXPECT_FALSE(backup_folder_writable(file.c_str()));
    EXPECT_FALSE(backup_folder_writable(nullptr));
}

// A tiny detector: two convolutions, a pooling, one head with random resizing, at 32 x 32.
std::string tiny_cfg(int batch, int subdivisions, int max_batches, const std::string &net_extra) {
    // net_extra lands at the end of the [net] section, because the first layer header follows it;
    // its lines must each end in a newline. The 21 filters before the head are fixed by it: 3
    // anchors * (4 coordinates + 1 objectness + 2 classes). Changing classes or the mask means
    // changing that number as well.
    return "[net]\nwidth=32\nheight=32\nchannels=3\nbatch=" + std::to_string(batch) + "\nsubdivisions=" +
           std::to_string(subdivisions) +
           "\nmomentum=0.9\ndecay=0.0005\nlearning_rate=0.001\nburn_in=1\nmax_batches=" + std::to_string(max_batches) +
           "\npolicy=constant\n" + net_extra +
           "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
           "[maxpool]\nsize=2\nstride=2\n"
           "[convolutional]\nbatch_normalize=1\nfilters=16\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
           "[maxpool]\nsize=2\nstride=2\n"
           "[convolutional]\nfilters=21\nsize=1\nstride=1\npad=1\nactivation=linear\n"
           "[vorn]\nmask=0,1,2\nanchors=4,4, 8,8, 16,16\nclasses=2\nnum=3\nmax=10\njitter=0\nrandom=1\n"
           "ignore_thresh=0.6\ntruth_thresh=1\n";
}

struct train_set {
    // Everything lives below root: the pictures, the lists, the data file and the backup folder
    // that receives the weights.
    std::string root, backup, data;
    // Without with_valid, the data file names a validation list that does not exist, which is how
    // a test provokes the refusal of -map.
    explicit train_set(const std::string &name, bool with_valid = true) {
        root = qxtest::temp_dir() + "/" + name;
        backup = root + "/backup";
        std::string pictures = root + "/pictures";
        // The whole folder is removed first, since weights from an earlier run would make exists()
        // true for files the present run never wrote.
        if (std::system(("rm -rf '" + root + "' && mkdir -p '" + backup + "' '" + pictures + "'").c_str()) != 0)
            std::abort();
        qx_test::synthetic_options small;
        // Sides between 32 and 64 keep the pictures close to the 32 x 32 input and the runs short.
        small.min_w = small.min_h = 32;
        small.max_w = small.max_h = 64;
        auto set = qx_test::make_synthetic_set(pictures, 6, 11, 2, 2, small);
        std::string list;
        for (const auto &p : set) list += p.path + "\n";
        write(root + "/train.list", list);
        write(root + "/names", "a\nb\n");
        data = root + "/set.data";
        // Training and validation use the same list, which is enough here: the tests look at the
        // course of a run and not at how good its score is.
        write(data, "classes=2\ntrain=" + root + "/train.list\nnames=" + root + "/names\nbackup=" + backup + "\n" +
                        (with_valid ? "valid=" + root + "/train.list\n" : "valid=" + root + "/missing.list\n"));
    }
    // The fatal check leaves only this function on failure; the calling test goes on.
    static void write(const std::string &path, const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // Writing under a name already in use replaces the old file. The stem of the name returns in
    // the weights files, so "tiny.cfg" leads to "tiny_last.weights", and a resumed run with the
    // same name writes over the same set.
    std::string cfg(const std::string &name, int batch, int subdivisions, int max_batches,
                    const std::string &net_extra = "") const {
        std::string path = root + "/" + name;
        write(path, tiny_cfg(batch, subdivisions, max_batches, net_extra));
        return path;
    }
    // Looks in the backup folder only, so callers pass a bare file name.
    bool exists(const std::string &file) const {
        struct stat st{};
        return stat((backup + "/" + file).c_str(), &st) == 0;
    }
    // Runs "detector train" with standard input closed; returns the exit status and keeps standard output.
    int train(const std::string &cfg_path, const std::string &extra, std::string *printed) const {
        std::string out = root + "/train.out";
        // With empty standard input a prompt meets the end of input at once instead of holding up
        // the test. Standard output and errors go to separate files, because the tests search them
        // separately.
        std::string command = QX_CLI_PATH " -i -1 detector train " + data + " " + cfg_path + " " + extra +
                              " -dont_show </dev/null >" + out + " 2>" + root + "/train.err";
        int status = std::system(command.c_str());
        *printed = read_text(out);
        // A program ended by a signal has no exit status; -1 cannot be confused with a real one,
        // which lies between 0 and 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// One iteration's progress line: its fields read back, and the line as the documented format prints them.
struct progress {
    // Set only after all seven fields were read; a line that is missing, cut off or in another
    // form leaves it false.
    bool found = false;
    // Position of the newline in front of the line, which lets a test compare what was printed
    // before and after it.
    std::size_t at = 0;
    int iteration = 0, images = 0;
    double loss = 0, average = 0, rate = 0, seconds = 0, hours = 0;
    std::string line, expected;
};

progress progress_line(const std::string &printed, int iteration) {
    progress p;
    // The leading newline and space keep iteration 1 from being found inside " 101: ".
    p.at = printed.find("\n " + std::to_string(iteration) + ": ");
    if (p.at == std::string::npos) return p;
    std::size_t end = printed.find('\n', p.at + 1);
    if (end == std::string::npos) return p;
    // The length end - at takes in the closing newline: with newlines at 10 and 50 the text covers
    // positions 11 to 50. The format below ends in a newline too, so the two can be compared
    // whole.
    p.line = printed.substr(p.at + 1, end - p.at);
    if (std::sscanf(p.line.c_str(), " %d: %lf, %lf avg loss, %lf rate, %lf seconds, %d images, %lf hours left",
                    &p.iteration, &p.loss, &p.average, &p.rate, &p.seconds, &p.images, &p.hours) != 7)
        return p;
    char text[256];
    // Prints the values just read in the expected format. Any difference in spacing or in the
    // number of decimals then shows as a difference between line and expected, which sscanf alone
    // would let pass.
    std::snprintf(text, sizeof text, " %d: %f, %f avg loss, %f rate, %lf seconds, %d images, %f hours left\n",
                  p.iteration, p.loss, p.average, p.rate, p.seconds, p.images, p.hours);
    p.expected = text;
    p.found = true;
    return p;
}

// Reads the 8-byte image counter that follows the first 12 bytes of a weights file. A file of
// fewer than 20 bytes gives 0, which matches none of the counts expected in these tests.
uint64_t images_seen(const std::string &weights) {
    std::string bytes = read_text(weights);
    uint64_t seen = 0;
    if (bytes.size() >= 20) std::memcpy(&seen, bytes.data() + 12, sizeof seen);
    return seen;
}

TEST(DetectorTrain, RunsToTheEndWithCheckpointsAndResumes) {
    train_set set("train_smoke");
    // An mAP pass at 100 (the minimum period) and at the end, 101: training goes on in between at batch 2.
    std::string cfg = set.cfg("tiny.cfg", 2, 1, 101, "ema_alpha=0.9995\n");
    std::string printed;
    ASSERT_EQ(set.train(cfg, "-map", &printed), 0) << printed << read_text(set.root + "/train.err");
    // The progress line as people and scripts read it; the first has no estimate of the hours left yet.
    progress first = progress_line(printed, 1), hundredth = progress_line(printed, 100);
    ASSERT_TRUE(first.found) << printed;
    EXPECT_EQ(first.line, first.expected);
    // With burn_in=1 the full learning rate is already in force at the first iteration.
    EXPECT_DOUBLE_EQ(first.rate, .001);
    EXPECT_EQ(first.images, 2);
    EXPECT_DOUBLE_EQ(first.hours, -1);
    ASSERT_TRUE(hundredth.found);
    EXPECT_EQ(hundredth.line, hundredth.expected);
    // 100 iterations of 2 pictures each.
    EXPECT_EQ(hundredth.images, 200);
    EXPECT_GE(hundredth.hours, 0);
    EXPECT_NE(printed.find("New best mAP!\n"), std::string::npos);
    EXPECT_NE(printed.find("Resizing to initial size: 32 x 32 "), std::string::npos);
    EXPECT_NE(printed.find(" EMA weights are saved to the file: " + set.backup + "/tiny_ema.weights \n"),
              std::string::npos);
    EXPECT_NE(printed.find(" avg loss, 0.001000 rate, "), std::string::npos);
    EXPECT_NE(printed.find(", 200 images, "), std::string::npos);
    // The head's random=1 shows up here as the coefficient 1.4.
    EXPECT_NE(printed.find("Resizing, random_coef = 1.40 \n"), std::string::npos);
    EXPECT_NE(printed.find(" (next mAP calculation at 100 iterations) "), std::string::npos);
    EXPECT_NE(printed.find("\n mean_average_precision (mAP@0.50) = "), std::string::npos);
    const std::string map_line = "\n mean_average_precision (mAP@0.50) = ";
    progress after_map = progress_line(printed, 101);
    ASSERT_TRUE(after_map.found);
    EXPECT_EQ(after_map.line, after_map.expected);
    EXPECT_EQ(after_map.images, 202);
    // The first mAP line has to stand before iteration 101 and a second one after it, which proves
    // that training went on between the two passes.
    EXPECT_LT(printed.find(map_line), after_map.at);
    EXPECT_NE(printed.find(map_line, after_map.at), std::string::npos);
    EXPECT_EQ(printed.find("\n 102: "), std::string::npos);
    for (const char *file : {"tiny_last.weights", "tiny_final.weights", "tiny_best.weights", "tiny_ema.weights"})
        EXPECT_TRUE(set.exists(file)) << file;
    // The run ends far below iteration 1000, where the first numbered checkpoint would fall.
    EXPECT_FALSE(set.exists("tiny_1000.weights"));
    // The "_last" file dates from iteration 100, so it holds 100 * 2 images; the final one is
    // written after 101 and holds 202.
    EXPECT_EQ(images_seen(set.backup + "/tiny_last.weights"), 200u);
    EXPECT_EQ(images_seen(set.backup + "/tiny_final.weights"), 202u);
    // No temporary file is left behind.
    EXPECT_NE(shell("ls '" + set.backup + "' | grep -q tmp"), 0);

    // Resumed from "_last" with a longer schedule: the count goes on from 200 images (iteration 100).
    std::string longer = set.cfg("tiny.cfg", 2, 1, 103);
    ASSERT_EQ(set.train(longer, set.backup + "/tiny_last.weights", &printed), 0) << printed;
    EXPECT_EQ(printed.find("\n 1: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n 101: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n 103: "), std::string::npos);
    // The counter carries on from the loaded file: 200 images plus 3 iterations of 2.
    EXPECT_EQ(images_seen(set.backup + "/tiny_final.weights"), 206u);
    // "-clear" starts again at iteration 1.
    std::string shorter = set.cfg("tiny.cfg", 2, 1, 2);
    ASSERT_EQ(set.train(shorter, set.backup + "/tiny_last.weights -clear", &printed), 0) << printed;
    EXPECT_NE(printed.find("\n 1: "), std::string::npos) << printed;
    // The loaded file's count of images is dropped, so 2 iterations of 2 pictures leave 4.
    EXPECT_EQ(images_seen(set.backup + "/tiny_final.weights"), 4u);
}

TEST(DetectorTrain, SetUpRefusals) {
    const struct {
        const char *name;
        // Says whether the validation list and the backup folder exist for the row.
        bool valid, backup;
        const char *flags;
        // The exit status as the shell sees it, cut to 8 bits, so an exit with -1 reads as 255.
        int status;
        const char *line;
    } rows[] = {
        {"-map without a validation list", false, true, "-map", 255, "for mAP calculation!\n Don't use -map flag."},
        {"a missing backup folder", true, false, "", 1, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        train_set set("train_refusal", r.valid);
        if (!r.backup) {
            // The constructor has already made the folder, so it is taken away again before the
            // run.
            ASSERT_EQ(shell("rm -rf '" + set.backup + "'"), 0);
        }
        std::string printed;
        EXPECT_EQ(set.train(set.cfg("tiny.cfg", 2, 1, 2), r.flags, &printed), r.status);
        EXPECT_NE(printed.find(r.line), std::string::npos) << printed;
        // No first progress line means that the run was refused before any training.
        EXPECT_EQ(printed.find("\n 1: "), std::string::npos) << printed;
        if (!r.backup) {
            // This refusal is reported on standard error, unlike the one for -map, which is looked
            // for in the standard output.
            EXPECT_NE(read_text(set.root + "/train.err").find("backup folder"), std::string::npos);
        }
    }
}

// Training data that could not serve: fewer names than classes (read at the start with -map) and a list none of
// whose pictures can be read end the run at once, with status 1 and nothing saved; a list with some that cannot be
// read trains on stand-ins for them and says at its end how many it replaced.
TEST(DetectorTrain, NamesAndPicturesThatCannotServe) {
    train_set set("train_unreadable");
    const std::string cfg = set.cfg("tiny.cfg", 2, 1, 2);
    // Runs the command from inside the set's folder, so that relative names such as one.names and
    // missing.list resolve there and bad.list is written there. data_text has to end in a newline
    // because the backup line is appended to it.
    auto run = [&](const std::string &data_text, const std::string &flags, std::string *err) {
        train_set::write(set.root + "/run.data", data_text + "backup=" + set.backup + "\n");
        const std::string command = "cd '" + set.root + "' && " QX_CLI_PATH " -i -1 detector train run.data " + cfg +
                                    " " + flags + " -dont_show </dev/null >run.out 2>run.err";
        const int status = shell(command);
        *err = read_text(set.root + "/run.err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    train_set::write(set.root + "/one.names", "a\n");
    train_set::write(set.root + "/missing.list", "nowhere/a.png\nnowhere/b.png\n");
    // The validation list is named here because the row that uses this text runs with -map.
    const std::string train = "classes=2\ntrain=" + set.root + "/train.list\nvalid=" + set.root + "/train.list\n";
    const struct {
        const char *name;
        std::string data;
        const char *flags, *message;
    } rows[] = {
        {"one name for two classes", train + "names=one.names\n", "-map",
         "one.names names 1 classes, fewer than the classes=2 of "},
        {"no readable picture", "classes=2\ntrain=missing.list\nnames=" + set.root + "/names\n", "",
         "detector train: none of the 2 pictures listed in missing.list can be read (the first, \"nowhere/a.png\": "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string err;
        // Each row must end with status 1; a crash would give -1 from the lambda.
        EXPECT_EQ(run(r.data, r.flags, &err), 1);
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(read_text(set.root + "/run.out").find("\n 1: "), std::string::npos) << "nothing trained";
        EXPECT_FALSE(set.exists("tiny_final.weights"));
    }

    // One readable picture of six: the 6 drawn (two iterations of 2 and the load in flight) are all but surely not
    // all it.
    const std::string listed = read_text(set.root + "/train.list");
    const std::string first = listed.substr(0, listed.find('\n'));
    train_set::write(set.root + "/some.list", first + "\nnowhere/a.png\nnowhere/b.png\nnowhere/c.png\nnowhere/d.png\n"
                                                      "nowhere/e.png\n");
    std::string err;
    // The data text has no names line; the run gets by without one when -map is not given.
    ASSERT_EQ(run("classes=2\ntrain=some.list\n", "", &err), 0) << err;
    EXPECT_TRUE(set.exists("tiny_final.weights"));
    long reported = -1, messages = 0;
    const std::size_t at = err.find("detector train: ");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_EQ(std::sscanf(err.c_str() + at, "detector train: %ld pictures could not be read", &reported), 1) << err;
    // Counts the load errors one by one, moving on by one character after each match so that the
    // same message is not found again.
    for (std::size_t p = err.find("Cannot load image \"nowhere/"); p != std::string::npos;
         p = err.find("Cannot load image \"nowhere/", p + 1))
        ++messages;
    // If each of the 6 draws is equally likely to hit any entry, all of them hit the readable one
    // with a chance of (1/6)^6, about 1 in 47000.
    EXPECT_GT(reported, 0);
    // The number in the closing message has to agree with the single errors, one for each replaced
    // picture.
    EXPECT_EQ(reported, messages) << err;
    EXPECT_NE(read_text(set.root + "/bad.list").find("nowhere/"), std::string::npos);
}

// A single-grid [detection] head trains on one truth record per cell (the region-grid loader's form): its loss sees
// the objects, its `random` key picks responsible boxes without resizing the input (the connected layer in front
// could not follow), and the mAP pass decodes it.
TEST(DetectorTrain, SingleGridHeadTrainsOnCellTruth) {
    train_set set("train_single_grid");
    const std::string cfg = set.root + "/grid.cfg";
    // The connected layer's 28 outputs are what the head needs: 2 x 2 cells, each with 1 box of 4
    // coordinates and a confidence plus 2 class scores, so 4 * 7. With another side, num or
    // classes this number has to change too.
    train_set::write(cfg, "[net]\nwidth=32\nheight=32\nchannels=3\nbatch=2\nsubdivisions=1\nmomentum=0.9\n"
                          "decay=0.0005\nlearning_rate=0.001\nmax_batches=3\npolicy=constant\n"
                          "[convolutional]\nfilters=8\nsize=3\nstride=2\npad=1\nactivation=leaky\n"
                          "[maxpool]\nsize=2\nstride=2\n"
                          "[connected]\noutput=28\nactivation=linear\n"
                          "[detection]\nclasses=2\ncoords=4\nside=2\nnum=1\nsqrt=1\nrandom=1\njitter=.1\n");
    std::string printed;
    ASSERT_EQ(set.train(cfg, "-map", &printed), 0) << printed << read_text(set.root + "/train.err");
    int objects = 0;
    for (std::size_t at = printed.find("Detection Avg IOU: "); at != std::string::npos;
         at = printed.find("Detection Avg IOU: ", at + 1)) {
        const std::size_t count = printed.find("count: ", at);
        ASSERT_NE(count, std::string::npos);
        // "count: " is 7 characters long, so atoi starts right at the number. The sum runs over
        // all loss lines, as a single batch might hold few objects.
        objects += std::atoi(printed.c_str() + count + 7);
    }
    EXPECT_GT(objects, 0) << "the loss saw no object in its cell records\n" << printed;
    EXPECT_NE(printed.find("\n 3: "), std::string::npos) << printed;
    // The cfg sets random=1, yet no resize may be announced for this kind of head.
    EXPECT_EQ(printed.find("Resizing"), std::string::npos);
    EXPECT_NE(printed.find("\n mean_average_precision (mAP@0.50) = "), std::string::npos);
    EXPECT_TRUE(set.exists("grid_final.weights"));
}

TEST(DetectorTrain, BatchOfOneWarnsAndGoesOnWithoutInput) {
    train_set set("train_batch_one");
    std::string printed;
    // A batch of 1 draws a message that calls itself an error, but the run still has to end with
    // status 0 and save its final weights.
    ASSERT_EQ(set.train(set.cfg("one.cfg", 1, 1, 2), "", &printed), 0) << printed;
    EXPECT_NE(printed.find("\n Error: You set incorrect value batch=1 for Training!"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n 2: "), std::string::npos);
    EXPECT_TRUE(set.exists("one_final.weights"));
}

#if QX_GPU_HOST
// Two emulated devices: one replica each, trained side by side on halves of every batch and averaged every 4
// iterations; the iteration count advances by the number of replicas.
TEST(DetectorTrain, TwoDevicesTrainOneReplicaEachAndSyncEveryFourIterations) {
    train_set set("train_two_devices");
    const std::string cfg = set.cfg("two.cfg", 2, 1, 4);
    // The device index is global to the process, so it is kept here and put back after the run;
    // later tests would otherwise start with whatever the training left there.
    const int saved = current_gpu_index.load();
    gpu_host::reset_for_tests();
    // The emulated devices exist only inside this process, which is why the training function is
    // called directly and not through the command line program.
    gpu_host::set_device_count(2);
    int gpus[2] = {0, 1};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    train_detector(set.data.c_str(), cfg.c_str(), nullptr, gpus, 2, 0, 1, 0, 0.25f, 0.5f, 0, 0, 0, nullptr);
    testing::internal::GetCapturedStderr();
    const std::string printed = testing::internal::GetCapturedStdout();
    // The emulator and the index are put back before the checks, so a failed check cannot leave
    // them changed.
    gpu_host::reset_for_tests();
    current_gpu_index = saved;
    EXPECT_NE(printed.find("Syncing... Done!\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n 2: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n 4: "), std::string::npos);
    EXPECT_EQ(printed.find("\n 3: "), std::string::npos) << "the iteration advances by the replica count";
    // Iterations 2 and 4 are two rounds in which both replicas train on 2 pictures each: 2 * 2 * 2
    // = 8 images.
    EXPECT_EQ(images_seen(set.backup + "/two_final.weights"), 8u);
}

// One device trains the network on that device: its weights leave the device changed and are saved.
TEST(DetectorTrain, OneDeviceTrainsTheNetworkThere) {
    train_set set("train_one_device");
    const std::string cfg = set.cfg("one.cfg", 2, 1, 4);
    const int saved = current_gpu_index.load();
    gpu_host::reset_for_tests();
    // The call counter is taken before the run, since other use of the emulator may already have
    // raised it; only the growth counts.
    const unsigned long long calls = gpu_host::runtime_calls();
    int gpus[1] = {0};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    train_detector(set.data.c_str(), cfg.c_str(), nullptr, gpus, 1, 0, 1, 0, 0.25f, 0.5f, 0, 0, 0, nullptr);
    testing::internal::GetCapturedStderr();
    const std::string printed = testing::internal::GetCapturedStdout();
    // This check has to stand before the reset below, which may clear the counter.
    EXPECT_GT(gpu_host::runtime_calls(), calls) << "the network ran on the device";
    gpu_host::reset_for_tests();
    current_gpu_index = saved;
    EXPECT_NE(printed.find("\n 4: "), std::string::npos) << printed;
    // A single replica advances the count by one, so 4 iterations of 2 pictures give 8 images.
    EXPECT_EQ(images_seen(set.backup + "/one_final.weights"), 8u);
}
#endif
}  // namespace qxt_apps_test_detector_train
}  // namespace
