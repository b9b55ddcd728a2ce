// The small training applications (dice, super, voxel, tag, writing, vid): when each trainer saves, and every
// subcommand run as a user runs it on small data made here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/app_support.h"
#include "apps/small_apps.h"
#include "quillax/data.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_small_apps {
using namespace qxtest::small_apps;

TEST(SmallAppsRules, CheckpointSteps) {
    // Each row names one rule with steps where it must say yes and steps where it must say no,
    // mostly chosen just beside a yes. The voc trainer's rule is the uneven one: 600 is due while
    // 500 and 700 are not, and 1200 and 1600 are not although 1000 and 2000 are.
    struct row {
        const char *rule;
        bool (*due)(int);
        std::vector<int> yes, no;
    } rows[] = {
        {"dice", dice_checkpoint_due, {100, 200, 300}, {1, 99, 150}},
        {"super numbered", super_numbered_checkpoint_due, {1000, 2000}, {100, 600, 1500}},
        {"super backup", super_backup_due, {100, 1000}, {1, 150}},
        {"voc trainer", voc_trainer_checkpoint_due, {600, 1000, 2000, 3000}, {100, 500, 700, 1200, 1600}},
        {"every 100 iterations", hundredth_iteration, {100, 200}, {99, 101}},
    };
    for (const row &r : rows) {
        for (int i : r.yes) EXPECT_TRUE(r.due(i)) << r.rule << " " << i;
        for (int i : r.no) EXPECT_FALSE(r.due(i)) << r.rule << " " << i;
    }
    // The arguments are the images seen, the pictures in the set and the last epoch. 899 / 300 is
    // still 2, the stored epoch. 900 / 300 is 3, so the call says yes and stores 3, and asking
    // again with the same count says no: an epoch is reported once.
    int epoch = 2;
    EXPECT_FALSE(next_epoch(899, 300, &epoch));
    EXPECT_TRUE(next_epoch(900, 300, &epoch));
    EXPECT_EQ(epoch, 3);
    EXPECT_FALSE(next_epoch(900, 300, &epoch));
}

// A trainer that returns with a load in flight joins it and frees its batch: the loader never writes into a job
// that is gone (the sanitizer build sees it if it did).
TEST(SmallAppsRules, LoadInFlightIsJoinedWhenTheTrainerReturns) {
    qxtest::apps::scoped_workdir dir("small_join");
    write_solid_picture("a.png", 16, 16, .5f, .2f, .1f);
    // The job takes an array of char pointers, so the path has to be a writable array and not a
    // literal. It is declared outside the loop and so outlives every load that reads it.
    char path[] = "a.png";
    char *paths[] = {path};
    load_args job{};
    // A 4 x 4 input at scale 4 makes a 16 x 16 target, exactly the size of the picture.
    job.w = job.h = 4;
    job.scale = 4;
    job.paths = paths;
    // 64 rows from a single path keep the loader busy long enough for the end of the scope to find
    // it at work.
    job.n = 64;
    job.m = 1;
    job.type = DATA_SUPER;
    // Every round leaves its scope with a load started and not taken. Round 1 also covers a second
    // start after a take, when the object is used again.
    for (int round = 0; round < 3; ++round) {
        background_load load(job);
        load.start();
        if (round == 1) {
            // After take the batch belongs to the caller, who frees it; one that was not taken is
            // left to the destructor.
            data d = load.take();
            EXPECT_EQ(d.X.rows, 64);
            free_data(d);
            load.start();
        }
    }
}

TEST(SmallAppsCommands, UsageAndSilentWords) {
    qxtest::apps::scoped_workdir dir("small_usage");
    for (const char *word : {"dice", "super", "voxel", "tag", "writing"}) {
        // Both the bare word and the word with "train" but no cfg are too short to run.
        for (std::string args : {join(word), join(word, " train")}) {
            cli_result res = run_quillax(args);
            EXPECT_EQ(res.status, 2) << args;
            EXPECT_NE(res.err.find(join("usage: ", QX_CLI_PATH, " ", word, " [train/test/valid]")),
                      std::string::npos)
                << args << "\n" << res.err;
        }
    }
    // This word does nothing in this build, yet it counts as a success and not as a usage error.
    cli_result vid = run_quillax("vid");
    EXPECT_EQ(vid.status, 0);
    EXPECT_EQ(vid.out, "");
    cli_result extract = run_quillax("voxel extract x.cfg");
    EXPECT_EQ(extract.status, 0);
    EXPECT_EQ(extract.out, "need OpenCV for extraction\n");
    // The tag word's option is taken out before the positions are counted.
    EXPECT_EQ(run_quillax("tag train -clear").status, 2);
}

// ---- dice ----
const float kFaceColours[6][3] = {{.9f, .1f, .1f}, {.1f, .9f, .1f}, {.1f, .1f, .9f},
                                  {.9f, .9f, .1f}, {.1f, .9f, .9f}, {.9f, .1f, .9f}};

std::string dice_cfg(int max_batches) {
    // A step is 1024 pictures in 16 parts of 64. One connected layer with six outputs is enough,
    // since the faces differ in plain colour.
    return join("[net]\nbatch=1024\nsubdivisions=16\nwidth=8\nheight=8\nchannels=3\nlearning_rate=0.1\n"
                "momentum=0.9\ndecay=0\nmax_batches=",
                max_batches, "\n[connected]\noutput=6\nactivation=linear\n[softmax]\n");
}

void write_dice_set() {
    make_dirs("data/dice");
    make_dirs("backup");
    std::string list;
    for (int f = 0; f < 6; ++f) {
        // No label file is written: the "face1" to "face6" in the name is what carries the class,
        // so the name must keep that form.
        const std::string path = join("data/dice/face", f + 1, "_a.png");
        write_solid_picture(path, 8, 8, kFaceColours[f][0], kFaceColours[f][1], kFaceColours[f][2]);
        list += join(path, "\n");
    }
    // Training and validation share the same six pictures, so the validation below asks whether
    // the trainer learnt them, not whether it generalises.
    write_text("data/dice/dice.train.list", list);
    write_text("data/dice/dice.val.list", list);
}

TEST(SmallAppsCommands, DiceTrainsValidatesAndTests) {
    qxtest::apps::scoped_workdir dir("dice");
    write_dice_set();
    write_text("dice.cfg", dice_cfg(20));
    cli_result train;
    // A fatal failure inside a helper ends only the helper. The wrapper ends the test as well, so
    // that later steps do not run on weights that were not written.
    ASSERT_NO_FATAL_FAILURE(run_learning_trainer("dice train dice.cfg", 20, &train));
    ASSERT_TRUE(file_exists("backup/dice_final.weights"));

    cli_result valid = run_quillax("dice valid dice.cfg backup/dice_final.weights");
    ASSERT_EQ(valid.status, 0) << valid.err;
    EXPECT_NE(valid.out.find("Validation Accuracy: 1.000000, 6 images"), std::string::npos) << valid.out;

    cli_result test = run_quillax("dice test dice.cfg backup/dice_final.weights data/dice/face3_a.png");
    ASSERT_EQ(test.status, 0) << test.err;
    EXPECT_NE(test.out.find("face3: "), std::string::npos);
    EXPECT_EQ(test.out.find("Enter Image Path"), std::string::npos);  // a path given: no prompt
    EXPECT_LT(test.out.find("face3: "), test.out.find("face1: ")) << test.out;  // best first
    // The second argument is the file given as standard input. The validation list serves as six
    // typed paths.
    cli_result prompt = run_quillax("dice test dice.cfg backup/dice_final.weights", "data/dice/dice.val.list");
    ASSERT_EQ(prompt.status, 0) << prompt.err;
    std::size_t prompts = 0;
    for (std::size_t at = prompt.out.find("Enter Image Path: "); at != std::string::npos;
         at = prompt.out.find("Enter Image Path: ", at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 7u);  // six pictures, then the end of the input

    // Resumed after 99 x 1024 images: step 100 divides the rate and is saved.
    write_text("dice.cfg", dice_cfg(101));
    // The step is the images seen divided by the batch: 99 x 1024 / 1024 = 99. The run therefore
    // does steps 100 and 101 and reaches a checkpoint without a hundred steps of training.
    write_weights_seen("dice.cfg", "seen.weights", 99 * 1024);
    cli_result resumed = run_quillax("dice train dice.cfg seen.weights");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(file_exists("backup/dice_100.weights"));
    // Step 101 did run, being the limit, but it is not a multiple of 100 and gets no numbered
    // file.
    EXPECT_FALSE(file_exists("backup/dice_101.weights"));
}

// ---- super and voxel ----
std::string super_cfg(int max_batches) {
    // The 4 x 4 input is enlarged to 16 x 16 and a padded 3 x 3 convolution with three filters
    // keeps that size, so the output matches a colour target four times as wide and high.
    return join("[net]\nbatch=4\nsubdivisions=1\nwidth=4\nheight=4\nchannels=3\nlearning_rate=0.0002\n"
                "momentum=0.5\ndecay=0\nmax_batches=",
                max_batches,
                "\n[upsample]\nstride=4\n[convolutional]\nfilters=3\nsize=3\npad=1\nstride=1\nactivation=linear\n"
                "[cost]\ntype=sse\n");
}

TEST(SmallAppsCommands, SuperAndVoxelTrainAndTest) {
    qxtest::apps::scoped_workdir dir("super");
    make_dirs("data/imagenet");
    make_dirs("backup");
    write_solid_picture("a.png", 20, 20, .8f, .3f, .2f);
    write_solid_picture("b.png", 20, 20, .2f, .5f, .7f);
    write_text("data/imagenet/imagenet1k.train.list", "a.png\nb.png\n");
    write_text("sr.cfg", super_cfg(30));
    for (const char *word : {"super", "voxel"}) {
        // Both words save under the cfg's name. Without this, the check after the voxel run would
        // pass on the file the super run left.
        ASSERT_EQ(std::system("rm -f backup/*"), 0);
        cli_result train;
        ASSERT_NO_FATAL_FAILURE(run_learning_trainer(join(word, " train sr.cfg"), 30, &train));
        EXPECT_TRUE(file_exists("backup/sr_final.weights")) << word;
        EXPECT_NE(train.out.find("30: "), std::string::npos);

        cli_result test = run_quillax(join(word, " test sr.cfg backup/sr_final.weights a.png"));
        ASSERT_EQ(test.status, 0) << word << "\n" << test.err;
        EXPECT_NE(test.out.find("20 20\n"), std::string::npos) << test.out;
        EXPECT_NE(test.out.find("a.png: Predicted in "), std::string::npos);
        image out = load_image_color("out.jpg", 0, 0);
        // The 20 x 20 picture goes in at its own size, not at the cfg's 4 x 4, and comes out
        // enlarged by 4: 80 x 80.
        EXPECT_EQ(out.w, 80);
        EXPECT_EQ(out.h, 80);
        free_image(out);
        // Removed for the same reason as the backups: the next word has to write its own.
        ASSERT_EQ(std::system("rm out.jpg"), 0);
    }
    // Resumed at step 99: ".backup" at step 100.
    write_text("sr.cfg", super_cfg(100));
    // At 4 images a step, 99 * 4 images mean 99 steps done, so the run makes the single step 100.
    write_weights_seen("sr.cfg", "seen.weights", 99 * 4);
    cli_result resumed = run_quillax("super train sr.cfg seen.weights");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(file_exists("backup/sr.backup"));
}

// ---- tag ----
std::string tag_cfg(int max_batches) {
    // Four 1 x 1 filters averaged over the picture give four outputs, one for each line of
    // data/tags.txt. The logistic activation keeps each in 0..1, so a picture may carry several
    // tags.
    return join("[net]\nbatch=1024\nsubdivisions=16\nwidth=8\nheight=8\nchannels=3\nlearning_rate=0.5\n"
                "momentum=0.9\ndecay=0\nmax_crop=10\nmax_batches=",
                max_batches,
                "\n[convolutional]\nfilters=4\nsize=1\nstride=1\nactivation=logistic\n[avgpool]\n[cost]\ntype=sse\n");
}

// Tag pictures imgs/<name>_iconl.jpeg with their tags in labels/<name>.txt: red pictures have tag 0, blue tag 1.
void write_tag_set() {
    make_dirs("imgs");
    make_dirs("labels");
    make_dirs("tag");
    make_dirs("data");
    make_dirs("backup");
    std::string list;
    // p0 and p2 are red and p1 and p3 blue, so both tags in use have two pictures each.
    for (int i = 0; i < 4; ++i) {
        const bool red = i % 2 == 0;
        const std::string name = join("p", i);
        write_solid_picture(join("imgs/", name, ".jpg"), 12, 12, red ? .9f : .1f, .1f, red ? .1f : .9f);
        ASSERT_EQ(std::rename(join("imgs/", name, ".jpg").c_str(), join("imgs/", name, "_iconl.jpeg").c_str()), 0);
        write_text(join("labels/", name, ".txt"), red ? "0\n" : "1\n");
        list += join("imgs/", name, "_iconl.jpeg\n");
    }
    write_text("tag/train.list", list);
    // A tag's number is its line in this file, counted from 0. Green and grey belong to no
    // picture; they stand for outputs that must still be listed.
    write_text("data/tags.txt", "red\nblue\ngreen\ngrey\n");
}

TEST(SmallAppsCommands, TagTrainsAndTests) {
    qxtest::apps::scoped_workdir dir("tag");
    write_tag_set();
    write_text("tag.cfg", tag_cfg(12));
    cli_result train;
    ASSERT_NO_FATAL_FAILURE(run_learning_trainer("tag train tag.cfg", 12, &train));
    EXPECT_NE(train.err.find("4 classes\n"), std::string::npos);
    // Four pictures and 1024 a step: every step ends an epoch (256, 512, ...), saved under its number.
    EXPECT_TRUE(file_exists("backup/tag_256.weights"));
    // 12 steps x 1024 images / 4 pictures = epoch 3072, the last one.
    EXPECT_TRUE(file_exists("backup/tag_3072.weights"));
    EXPECT_TRUE(file_exists("backup/tag.weights"));

    // -clear restarts the count wherever it stands on the line.
    write_text("tagc.cfg", tag_cfg(2));
    // Without -clear, 50 steps done would already be past this cfg's limit of 2 and nothing would
    // be trained.
    write_weights_seen("tagc.cfg", "seen.weights", 50 * 1024);
    cli_result cleared = run_quillax("tag -clear train tagc.cfg seen.weights");
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    // The step starts again at 1, and the epoch follows from the cleared count: 1024 / 4 =
    // 256.000.
    EXPECT_NE(cleared.out.find("\n1, 256.000: "), std::string::npos) << cleared.out;

    write_solid_picture("wide.png", 16, 8, .9f, .1f, .1f);  // shorter side already the network's width
    for (const char *picture : {"imgs/p0_iconl.jpeg", "wide.png"}) {
        cli_result test = run_quillax(join("tag test tag.cfg backup/tag.weights ", picture));
        ASSERT_EQ(test.status, 0) << picture << "\n" << test.err;
        EXPECT_NE(test.out.find("%: red\n"), std::string::npos) << test.out;
        EXPECT_NE(test.out.find("%: grey\n"), std::string::npos) << "every output, each under its name";
    }
    cli_result test = run_quillax("tag test tag.cfg backup/tag.weights imgs/p0_iconl.jpeg");
    // The 12 x 12 picture is brought to the network's 8 x 8 before it is read.
    EXPECT_NE(test.out.find("8 8\n"), std::string::npos) << test.out;
    // Tags are listed best first, so for a red picture "red" stands above "blue".
    EXPECT_LT(test.out.find("%: red"), test.out.find("%: blue")) << test.out;
}

// ---- writing ----
std::string writing_cfg(int max_batches) {
    // One padded filter keeps the 8 x 8 size and gives one value in 0..1 for each pixel, to be
    // compared with the label picture.
    return join("[net]\nbatch=4\nsubdivisions=1\nwidth=8\nheight=8\nchannels=3\nlearning_rate=0.02\n"
                "momentum=0.5\ndecay=0\nmax_batches=",
                max_batches, "\n[convolutional]\nfilters=1\nsize=3\npad=1\nstride=1\nactivation=logistic\n"
                "[cost]\ntype=sse\n");
}

TEST(SmallAppsCommands, WritingTrainsAndTests) {
    qxtest::apps::scoped_workdir dir("writing");
    make_dirs("fig");
    make_dirs("backup");
    // The label of fig/a.png is fig/a-label.png, found from the name; the list holds just the
    // pictures. Bright pixels are labelled 1 and dark ones 0, which a single filter can learn.
    write_solid_picture("fig/a.png", 8, 8, .9f, .9f, .9f);
    write_solid_picture("fig/a-label.png", 8, 8, 1, 1, 1);
    write_solid_picture("fig/b.png", 8, 8, .1f, .1f, .1f);
    write_solid_picture("fig/b-label.png", 8, 8, 0, 0, 0);
    write_text("figures.list", "fig/a.png\nfig/b.png\n");
    write_text("w.cfg", writing_cfg(30));
    cli_result train;
    ASSERT_NO_FATAL_FAILURE(run_learning_trainer("writing train w.cfg", 30, &train));
    EXPECT_NE(train.out.find("N: 2\n"), std::string::npos);
    EXPECT_NE(train.out.find("Loaded "), std::string::npos);
    // The files are numbered by epoch. One step of 4 images over 2 pictures is already epoch 2, so
    // this is the first file written.
    EXPECT_TRUE(file_exists("backup/w_2.weights"));
    EXPECT_FALSE(file_exists("backup/w_final.weights"));  // nothing saved at the end

    // 99 steps of 4 images are recorded as done. The cfg is then rewritten with the limit at 100,
    // since under the earlier limit of 30 the resumed run would have nothing to do.
    write_weights_seen("w.cfg", "seen.weights", 99 * 4);
    write_text("w.cfg", writing_cfg(100));
    cli_result resumed = run_quillax("writing train w.cfg seen.weights");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(file_exists("backup/w_batch_100.weights"));

    write_solid_picture("big.png", 12, 10, .9f, .9f, .9f);
    cli_result test = run_quillax("writing test w.cfg backup/w_2.weights big.png");
    ASSERT_EQ(test.status, 0) << test.err;
    // The height is printed before the width: the picture is 12 wide and 10 high.
    EXPECT_NE(test.out.find("10 12 3\n"), std::string::npos) << test.out;
    image pred = load_image_color("prediction.png", 0, 0);
    // The prediction has the size of the given picture and not the 8 x 8 of the training.
    EXPECT_EQ(pred.w, 12);
    EXPECT_EQ(pred.h, 10);
    free_image(pred);
    EXPECT_TRUE(file_exists("orig.png"));
}

TEST(SmallAppsCommands, MissingFilesAndUnwritableFolders) {
    qxtest::apps::scoped_workdir dir("small_bad");
    write_text("dice.cfg", dice_cfg(1));
    write_text("sr.cfg", super_cfg(1));
    make_dirs("data/dice");
    write_text("data/dice/dice.train.list", "");
    // The folder check comes first in all four trainers: the dice list is empty and the other
    // lists do not exist, yet each reports backup/. One cfg can therefore serve them all.
    expect_refusals({
        {"dice train dice.cfg", 1, "Couldn't open file: backup/"},
        {"super train dice.cfg", 1, "Couldn't open file: backup/"},
        {"tag train dice.cfg", 1, "Couldn't open file: backup/"},
        {"writing train dice.cfg", 1, "Couldn't open file: backup/"},
    });
    // With the folder in place, the same dice line gets as far as its data. An empty list and a
    // missing one are told apart by their messages.
    make_dirs("backup");
    expect_refusals({
        {"dice train dice.cfg", 1, "Nothing to read in data/dice/dice.train.list"},
        {"super train sr.cfg", 1, "Couldn't open file: data/imagenet/imagenet1k.train.list"},
    });
}

}  // namespace qxt_apps_test_small_apps
}  // namespace
