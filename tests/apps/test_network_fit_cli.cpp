// Every command checks at its start that the network fits the job: a network built for another command is refused
// with exit status 1 and a line naming what the command needs and what the network has, before any data is read,
// trained on or predicted.
#include <gtest/gtest.h>

#include <string>

#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_network_fit_cli {
using namespace qxtest::small_apps;

// A classifier of w x h x c pictures with `outputs` classes.
std::string classifier_cfg(int w, int h, int c, int outputs) {
    return join("[net]\nbatch=1\nwidth=", w, "\nheight=", h, "\nchannels=", c, "\n[connected]\noutput=", outputs,
                "\nactivation=linear\n[softmax]\n");
}

// A one-head detector of 2 classes on 32 x 32 pictures: its output is 32 x 32 x 7 = 7168 values.
const char *kDetectorCfg = "[net]\nbatch=1\nwidth=32\nheight=32\nchannels=3\n"
                           "[convolutional]\nfilters=7\nsize=1\nstride=1\npad=0\nactivation=linear\n"
                           "[vorn]\nmask=0\nanchors=8,8\nclasses=2\nnum=1\nmax=10\n";

// A network whose output picture is its 8 x 8 x 3 input's size and depth.
const char *kColourPictureCfg = "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=3\n"
                                "[convolutional]\nfilters=3\nsize=1\nstride=1\npad=0\nactivation=linear\n";

struct fit_files {
    fit_files() {
        make_dirs("backup");
        make_dirs("imagenet_backup");
        make_dirs("data");
        // A list that names a picture: the networks are refused before it is read or its picture loaded.
        write_text("list.txt", "none.png\n");
        write_text("labels.txt", "a\nb\nc\nd\n");
        write_text("c.data", "classes=4\nlabels=labels.txt\nnames=labels.txt\nvalid=list.txt\ntrain=list.txt\n"
                             "test=list.txt\nbackup=backup\n");
        write_text("d.data", "classes=2\ntrain=list.txt\nvalid=list.txt\nnames=labels.txt\nbackup=backup\n");
        write_text("data/tags.txt", "t0\nt1\nt2\nt3\nt4\n");
        write_text("short.map", "1\n");
        write_text("map.data", "classes=2\ntrain=list.txt\nvalid=list.txt\nnames=labels.txt\nmap=short.map\n");
        write_text("cls3.cfg", classifier_cfg(8, 8, 3, 3));
        write_text("cls4.cfg", classifier_cfg(8, 8, 3, 4));
        write_text("cifar4.cfg", classifier_cfg(32, 32, 3, 4));
        write_text("pairs4.cfg", classifier_cfg(8, 8, 6, 4));
        write_text("det.cfg", kDetectorCfg);
        write_text("colour.cfg", kColourPictureCfg);
        // A class tree of three nodes under a softmax of four outputs.
        write_text("three.tree", "a -1\nb -1\nc -1\n");
        write_text("tree4.cfg", "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=3\n[connected]\noutput=4\n"
                                "activation=linear\n[softmax]\ntree=three.tree\n");
    }
};

TEST(NetworkFitCli, NetworksOfAnotherJobAreRefused) {
    qxtest::apps::scoped_workdir dir("network_fit");
    fit_files files;
    const std::string no_head = "has no detection head ([vorn], [Gaussian_vorn], [region], or [detection] as its "
                                "last layer); its last layer is softmax with 4 outputs";
    expect_refusals({
        {"detector train d.data cls4.cfg", 1, "detector train: the network of cls4.cfg " + no_head},
        {"detector test d.data cls4.cfg", 1, "detector test: the network of cls4.cfg " + no_head},
        {"detector map d.data cls4.cfg", 1, "detector map: the network of cls4.cfg " + no_head},
        {"detector valid d.data cls4.cfg", 1, "detector valid: the network of cls4.cfg " + no_head},
        {"detector recall d.data cls4.cfg", 1, "detector recall: the network of cls4.cfg " + no_head},
        {"detector valid map.data det.cfg", 1, "map = short.map has 1 class ids, fewer than the network's classes = 2"},
        {"classifier train c.data cls3.cfg", 1,
         "classifier train: the network of cls3.cfg gives 3 outputs but the data file c.data has classes=4"},
        {"classifier valid c.data det.cfg", 1,
         "classifier valid: the network of det.cfg gives 7168 outputs but the data file c.data has classes=4"},
        {"classifier valid c.data tree4.cfg", 1,
         "classifier valid: the class tree of tree4.cfg has 3 nodes but the network gives 4 outputs (one per node)"},
        {"classifier valid10 c.data cls3.cfg", 1, "classifier valid10: the network of cls3.cfg gives 3 outputs"},
        {"classifier validcrop c.data cls3.cfg", 1, "classifier validcrop: the network of cls3.cfg gives 3 outputs"},
        {"classifier test c.data cls3.cfg", 1, "classifier test: the network of cls3.cfg gives 3 outputs"},
        {"classifier label c.data cls3.cfg", 1, "classifier label: the network of cls3.cfg gives 3 outputs"},
        {"cifar train cifar4.cfg", 1, "cifar: the network gives 4 outputs; cifar needs 10 (one per CIFAR-10 class)"},
        {"cifar test cifar4.cfg", 1, "cifar: the network gives 4 outputs; cifar needs 10"},
        {"cifar csvtrain cifar4.cfg", 1, "cifar: the network gives 4 outputs; cifar needs 10"},
        {"captcha train cls4.cfg", 1, "captcha train: the network gives 4 outputs; captcha train needs 26"},
        {"captcha test cls4.cfg", 1, "captcha test: the network of cls4.cfg gives 4 outputs; captcha test needs 26"},
        {"dice train cls4.cfg", 1, "dice train: the network gives 4 outputs; dice train needs 6 (one per dice face)"},
        {"dice valid cls4.cfg", 1, "dice valid: the network of cls4.cfg gives 4 outputs; dice valid needs 6"},
        {"dice test cls4.cfg", 1, "dice test: the network of cls4.cfg gives 4 outputs; dice test needs 6"},
        {"tag test cls4.cfg", 1,
         "tag test: the network of cls4.cfg gives 4 outputs; tag test needs 5 (one per tag named in data/tags.txt)"},
        {"compare train pairs4.cfg", 1, "compare: the network gives 4 outputs; compare needs 40"},
        {"super train colour.cfg", 1, "super: the output picture is 8 x 8 x 3; super needs 32 x 32 x 3"},
        {"super test colour.cfg", 1, "super: the output picture is 8 x 8 x 3; super needs 32 x 32 x 3"},
        {"voxel train colour.cfg", 1, "voxel: the output picture is 8 x 8 x 3; voxel needs 32 x 32 x 3"},
        {"voxel test colour.cfg", 1, "voxel: the output picture is 8 x 8 x 3; voxel needs 32 x 32 x 3"},
        {"writing train colour.cfg", 1, "writing: the output picture is 8 x 8 x 3; writing needs 1 channel, not 3"},
        {"writing test colour.cfg", 1, "writing: the output picture is 8 x 8 x 3; writing needs 1 channel, not 3"},
        {"coco train det.cfg", 1, "the last layer of det.cfg must be [detection]"},
        {"vorn train det.cfg", 1, "the last layer of det.cfg must be [detection]"},
    });
}

// A softmax output of the wrong size keeps the classifier's own line on standard output, then is refused; a
// network that fits passes the check and goes on to its list (here empty, and refused as such).
TEST(NetworkFitCli, ClassifierKeepsItsOwnMismatchLine) {
    qxtest::apps::scoped_workdir dir("network_fit_predict");
    fit_files files;
    cli_result wrong = run_quillax("classifier predict c.data cls3.cfg");
    EXPECT_EQ(wrong.status, 1) << wrong.err;
    EXPECT_NE(wrong.out.find("\n Error: num of filters = 3 in the last conv-layer in cfg-file doesn't match to "
                             "classes = 4 in data-file \n"),
              std::string::npos)
        << wrong.out;
    EXPECT_NE(wrong.err.find("classifier predict: the network of cls3.cfg gives 3 outputs but the data file c.data "
                             "has classes=4"),
              std::string::npos)
        << wrong.err;
    EXPECT_EQ(wrong.out.find("Enter Image Path"), std::string::npos) << "refused before any picture is asked for";

    write_text("empty.txt", "");
    write_text("e.data", "classes=4\nlabels=labels.txt\ntest=empty.txt\nbackup=backup\n");
    cli_result fits = run_quillax("classifier test e.data cls4.cfg");
    EXPECT_EQ(fits.status, 1) << fits.err;
    EXPECT_NE(fits.err.find("Nothing to read in empty.txt"), std::string::npos) << fits.err;
}

}  // namespace qxt_apps_test_network_fit_cli
}  // namespace
