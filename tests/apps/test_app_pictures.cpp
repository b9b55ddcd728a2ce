// The commands that work on pictures, run as a user runs them: a picture named on the command line that cannot be
// read fails the command (status 1, "Cannot load image", nothing written: no prediction on a stand-in picture, no
// bad.list line), a typed path that cannot be read is reported and the next one is taken, and a picture or weights
// file that cannot be written fails the command (status 1).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "apps/app_pictures.h"
#include "apps/cifar.h"
#include "apps_test_support.h"
#include "detect_fixture.h"
#include "core/matrix.h"
#include "image/image.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_app_pictures {
using qxtest::small_apps::cli_result;
using qxtest::small_apps::files_here;
using qxtest::small_apps::join;
using qxtest::small_apps::make_dirs;
using qxtest::small_apps::run_quillax;
using qxtest::small_apps::write_solid_picture;
using qxtest::small_apps::write_text;
using qxtest::small_apps::write_weights_seen;

std::string net_section(int w, int h) {
    return join("[net]\nbatch=1\nsubdivisions=1\nwidth=", w, "\nheight=", h,
                "\nchannels=3\nlearning_rate=0.01\nmomentum=0.9\ndecay=0\nmax_batches=1\n");
}

// A classifier of `outputs` classes on 8 x 8 pictures.
std::string classifier_cfg(int outputs) {
    return join(net_section(8, 8),
                "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n[avgpool]\n"
                "[connected]\noutput=",
                outputs, "\nactivation=linear\n[softmax]\n");
}

// Tags on pictures of any size: the network is resized to each.
std::string tag_cfg() {
    return net_section(8, 8) + "[convolutional]\nfilters=2\nsize=1\nstride=1\nactivation=logistic\n[avgpool]\n"
                               "[cost]\ntype=sse\n";
}

// A network whose output is a picture the size of its input.
std::string picture_cfg() {
    return net_section(8, 8) + "[convolutional]\nfilters=3\nsize=3\nstride=1\npad=1\nactivation=logistic\n";
}

// Super-resolution: a colour picture four times the input's size.
std::string super_cfg() { return picture_cfg() + "[upsample]\nstride=4\n"; }

// Writing: a grey picture the size of the input.
std::string grey_cfg() {
    return net_section(8, 8) + "[convolutional]\nfilters=1\nsize=3\nstride=1\npad=1\nactivation=logistic\n";
}

// The single-grid detector of coco and vorn: side 2, one box a cell, two classes.
std::string grid_cfg() {
    return net_section(16, 16) +
           "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n[maxpool]\nsize=8\nstride=8\n"
           "[connected]\noutput=28\nactivation=linear\n[detection]\nclasses=2\ncoords=4\nrescore=1\nside=2\nnum=1\n"
           "sqrt=1\n";
}

void write_network(const std::string &stem, const std::string &cfg) {
    write_text(stem + ".cfg", cfg);
    write_weights_seen(stem + ".cfg", stem + ".weights", 0);
}

// The files made since `before`, removed so that the next command starts from the same folder.
std::string take_new_files(const std::set<std::string> &before) {
    std::string made;
    for (const std::string &file : files_here()) {
        if (before.count(file)) continue;
        made += file + " ";
        std::filesystem::remove_all(file);
    }
    return made;
}

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// In a working directory of its own: a good picture, a file that is no picture, a stereo pair, and a network (cfg
// and weights) for every command, with the data and names files they read.
struct picture_commands {
    qxtest::apps::scoped_workdir dir{"app_pictures"};
    picture_commands() {
        write_solid_picture("pic.png", 12, 10, .8f, .3f, .2f);
        write_solid_picture("left.png", 12, 10, .8f, .3f, .2f);
        write_solid_picture("right.png", 12, 10, .2f, .3f, .8f);
        write_text("junk.jpg", "not a picture");
        write_network("cls", classifier_cfg(2));
        write_network("captcha", classifier_cfg(26));
        write_network("dice", classifier_cfg(6));
        write_network("tag", tag_cfg());
        write_network("pic", picture_cfg());
        write_network("super", super_cfg());
        write_network("grey", grey_cfg());
        write_network("grid", grid_cfg());
        write_network("det", qxtest::detect_fixture::kCfg);
        write_text("names.list", "red\nblue\n");
        write_text("cls.data", "classes=2\nnames=names.list\n");
        make_dirs("cfg");
        write_text("cfg/imagenet1k.data", "classes=2\nnames=names.list\n");
        write_text("cfg/coco.data", "classes=2\nnames=names.list\n");
        make_dirs("data/captcha");
        std::string letters;
        for (int i = 0; i < 26; ++i) letters += join("L", i, "\n");
        write_text("data/captcha/reimgs.labels.list", letters);
        write_text("data/tags.txt", "red\nblue\n");
    }
};

// A command line per command word that works on a picture; BAD stands for the picture.
const std::vector<std::string> kNamedPictureLines = {
    "classifier predict cls.data cls.cfg cls.weights BAD",
    "classify cls.cfg cls.weights BAD",
    "classifier try cls.data cls.cfg cls.weights BAD 1",
    "detector test cls.data det.cfg det.weights BAD -dont_show -out result.json",
    "detect det.cfg det.weights BAD",
    "coco test grid.cfg grid.weights BAD",
    "vorn test grid.cfg grid.weights BAD",
    "captcha test captcha.cfg captcha.weights BAD",
    "dice test dice.cfg dice.weights BAD",
    "super test super.cfg super.weights BAD",
    "voxel test super.cfg super.weights BAD",
    "tag test tag.cfg tag.weights BAD",
    "writing test grey.cfg grey.weights BAD",
    "nightmare pic.cfg pic.weights BAD 0 -iters 1 -octaves 1",
    "test BAD",
    "imtest BAD",
    "3d BAD right.png",
    "3d left.png BAD",  // reported as unreadable, not as a picture of another size
};

std::string with_picture(std::string line, const std::string &picture) {
    return line.replace(line.find("BAD"), 3, picture);
}

TEST(PictureCommands, AnUnreadableNamedPictureFailsAndWritesNothing) {
    picture_commands f;
    const std::set<std::string> before = files_here();
    for (const char *bad : {"junk.jpg", "no/such.jpg"}) {
        for (const std::string &line : kNamedPictureLines) {
            const std::string args = with_picture(line, bad);
            cli_result r = run_quillax(args);
            EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
            EXPECT_NE(r.err.find(join("Cannot load image \"", bad, "\"")), std::string::npos) << args << "\n" << r.err;
            EXPECT_EQ(r.err.find("needs two pictures of one size"), std::string::npos) << args;
            EXPECT_EQ(take_new_files(before), "") << args;
        }
    }
}

// The test words that read paths from standard input: the unreadable one is reported (no prediction on a stand-in,
// no bad.list line) and the good one after it is worked on; the run ends well.
TEST(PictureCommands, AnUnreadableTypedPathIsSkipped) {
    picture_commands f;
    write_text("typed.txt", "junk.jpg\npic.png\n");
    struct row {
        std::string args, marker;  // a text printed once for each picture worked on
    } rows[] = {
        {"classifier predict cls.data cls.cfg cls.weights", "Predicted in"},
        {"classify cls.cfg cls.weights", "Predicted in"},
        {"classifier try cls.data cls.cfg cls.weights \"\" 1", "Predicted in"},
        {"detector test cls.data det.cfg det.weights -dont_show", "Predicted in"},
        {"coco test grid.cfg grid.weights", "Predicted in"},
        {"vorn test grid.cfg grid.weights", "Predicted in"},
        {"captcha test captcha.cfg captcha.weights", "L0 "},
        {"dice test dice.cfg dice.weights", "face1: "},
        {"super test super.cfg super.weights", "Predicted in"},
        {"voxel test super.cfg super.weights", "Predicted in"},
        {"tag test tag.cfg tag.weights", "Predicted in"},
        {"writing test grey.cfg grey.weights", "Predicted in"},
    };
    for (const row &r : rows) {
        cli_result res = run_quillax(r.args, "typed.txt");
        EXPECT_EQ(res.status, 0) << r.args << "\n" << res.err;
        EXPECT_NE(res.err.find("Cannot load image \"junk.jpg\""), std::string::npos) << r.args << "\n" << res.err;
        EXPECT_EQ(count_of(res.out, r.marker), 1u) << r.args << "\n" << res.out;
        EXPECT_FALSE(std::filesystem::remove("bad.list")) << r.args;
    }
}

// Each output made unwritable: a folder stands where the file goes (refused whoever runs the test), or its folder
// does not exist.
TEST(PictureCommands, AnUnwritableOutputFails) {
    picture_commands f;
    struct row {
        std::string args, blocked, message;
    } rows[] = {
        {"detector test cls.data det.cfg det.weights pic.png -dont_show -out result.json", "predictions.jpg",
         "Failed to write image predictions.jpg"},
        {"coco test grid.cfg grid.weights pic.png", "prediction.jpg", "Failed to write image prediction.jpg"},
        {"vorn test grid.cfg grid.weights pic.png", "predictions.jpg", "Failed to write image predictions.jpg"},
        {"super test super.cfg super.weights pic.png", "out.jpg", "Failed to write image out.jpg"},
        {"voxel test super.cfg super.weights pic.png", "out.jpg", "Failed to write image out.jpg"},
        {"writing test grey.cfg grey.weights pic.png", "prediction.png", "Failed to write image prediction.png"},
        {"nightmare pic.cfg pic.weights pic.png 0 -iters 1 -octaves 1", "pic_pic_0_000000.jpg",
         "Failed to write image pic_pic_0_000000.jpg"},
        {"test pic.png", "C2.png", "Failed to write image C2.png"},
        {"imtest pic.png", "Original.png", "Failed to write image Original.png"},
        {"3d left.png right.png", "out.jpg", "Failed to write image out.jpg"},
        {"3d left.png right.png no/such/o5", "", "Failed to write image no/such/o5.jpg"},
        {"visualize pic.cfg pic.weights", "Layer 0.jpg", "Failed to write image Layer 0.jpg"},
        {"denormalize cls.cfg cls.weights no/such/out.weights", "", "Couldn't open file"},
        {"reset cls.cfg cls.weights no/such/out.weights", "", "Couldn't open file"},
        {"rescale cls.cfg cls.weights no/such/out.weights", "", "Couldn't open file"},
        {"rgbgr cls.cfg cls.weights no/such/out.weights", "", "Couldn't open file"},
        {"partial cls.cfg cls.weights no/such/out.weights 1", "", "Couldn't open file"},
    };
    for (const row &r : rows) {
        if (!r.blocked.empty()) {
            std::filesystem::remove(r.blocked);  // written by a row before
            std::filesystem::create_directory(r.blocked);
        }
        cli_result res = run_quillax(r.args);
        EXPECT_EQ(res.status, 1) << r.args << "\n" << res.err;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << r.args << "\n" << res.err;
        if (!r.blocked.empty()) std::filesystem::remove(r.blocked);
    }
    EXPECT_FALSE(std::filesystem::exists("result.json"));
    EXPECT_FALSE(std::filesystem::exists("result.json.tmp")) << "the unfinished result file is removed";
}

TEST(TestPicture, TypedPicturesAreSkippedAndGivenOnesResized) {
    qxtest::apps::scoped_workdir dir("test_picture");
    write_solid_picture("pic.png", 12, 10, .8f, .3f, .2f);
    image im{};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_test_picture("missing.png", false, 0, 0, 3, im));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot load image \"missing.png\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("bad.list"));
    struct row {
        int w, h, channels, want_w, want_h, want_c;
    } rows[] = {{0, 0, 3, 12, 10, 3}, {5, 4, 1, 5, 4, 1}, {12, 10, 0, 12, 10, 3}, {7, 0, 3, 12, 10, 3}};
    for (const row &r : rows) {
        ASSERT_TRUE(load_test_picture("pic.png", true, r.w, r.h, r.channels, im));
        EXPECT_EQ(im.w, r.want_w);
        EXPECT_EQ(im.h, r.want_h);
        EXPECT_EQ(im.c, r.want_c);
        free_image(im);
    }
}

TEST(TestPictureDeathTest, AnUnreadableGivenPictureEndsTheProcess) {
    qxtest::apps::scoped_workdir dir("test_picture_death");
    image im{};
    EXPECT_EXIT(load_test_picture("missing.png", true, 0, 0, 3, im), testing::ExitedWithCode(1),
                "Cannot load image \"missing.png\"");
    EXPECT_FALSE(std::filesystem::exists("bad.list"));
}

// The extraction's folders are checked before it starts; a picture that still cannot be written ends it.
TEST(CifarExtractDeathTest, AFailedPictureEndsTheExtraction) {
    qxtest::apps::scoped_workdir dir("cifar_unwritable");
    data d{};
    d.X = make_matrix(1, 32 * 32 * 3);
    d.y = make_matrix(1, 10);
    EXPECT_EXIT(save_cifar_pictures(d, "no/such"), testing::ExitedWithCode(1),
                "Failed to write image no/such/0_airplane.png");
    free_data(d);
}
}  // namespace qxt_apps_test_app_pictures
}  // namespace
