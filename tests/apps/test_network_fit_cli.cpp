// Every command checks at its start that the network fits the job: a network built for another command is refused
// with exit status 1 and a line naming what the command needs and what the network has, before any data is read,
// trained on or predicted.
#include <gtest/gtest.h>

#include <string>

#include "apps/app_network_fit.h"
#include "test_small_apps_cli.h"
#if QX_GPU_HOST
#include "gpu/host/testing.h"
#endif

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

// A network of `outputs` values on w x h x c pictures with no loss layer.
std::string lossless_cfg(int w, int h, int c, int outputs) {
    return join("[net]\nbatch=1\nmax_batches=5\nwidth=", w, "\nheight=", h, "\nchannels=", c, "\n[connected]\noutput=",
                outputs, "\nactivation=linear\n");
}

// An 8 x 8 x 3 picture four times as large, without a loss layer (or with the tail).
std::string upsampling_cfg(const std::string &net_extra, const std::string &tail) {
    return "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=3\n" + net_extra + "[upsample]\nstride=4\n" + tail;
}

// Every trainer refuses at its start, before any list or text is read and nothing saved, a network that could not
// learn: one that produces no loss, one of its loss layers reading truth rows of another width than its data's (a
// [contrastive] layer's classes, 1000 when left out, read past each row of an 8-class data file), or one without
// max_batches where the trainer trains to it.
TEST(NetworkFitCli, TrainersRefuseNetworksThatCannotLearn) {
    qxtest::apps::scoped_workdir dir("trainer_checks");
    fit_files files;
    write_text("noloss_cls.cfg", lossless_cfg(8, 8, 3, 4));
    write_text("noloss_cifar.cfg", lossless_cfg(32, 32, 3, 10));
    write_text("noloss_captcha.cfg", lossless_cfg(8, 8, 3, 26));
    write_text("noloss_dice.cfg", lossless_cfg(8, 8, 3, 6));
    write_text("noloss_pairs.cfg", lossless_cfg(8, 8, 6, 40));
    write_text("noloss_tag.cfg", lossless_cfg(8, 8, 3, 5));
    write_text("noloss_go.cfg", lossless_cfg(19, 19, 1, 361));
    write_text("noloss_rnn.cfg", "[net]\ninputs=256\nbatch=1\ntime_steps=1\nmax_batches=5\n[connected]\n"
                                 "output=256\nactivation=linear\n");
    write_text("nomax_rnn.cfg", "[net]\ninputs=256\nbatch=1\ntime_steps=1\n[connected]\noutput=256\n"
                                "activation=linear\n[softmax]\n");
    write_text("noloss_super.cfg", upsampling_cfg("max_batches=5\n", ""));
    write_text("nomax_super.cfg", upsampling_cfg("", "[cost]\n"));
    write_text("noloss_writing.cfg", "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=3\n[convolutional]\nfilters=1\n"
                                     "size=1\nstride=1\npad=0\nactivation=linear\n");
    write_text("nomax_grid.cfg", "[net]\nbatch=1\nwidth=32\nheight=32\nchannels=3\n[connected]\noutput=28\n"
                                 "activation=linear\n[detection]\nclasses=2\ncoords=4\nside=2\nnum=1\n");
    const std::string contrastive_net = "[net]\nbatch=2\nmax_batches=5\nwidth=8\nheight=8\nchannels=3\ncontrastive=1\n"
                                        "[convolutional]\nfilters=4\nsize=1\nstride=1\npad=0\nactivation=linear\n"
                                        "[avgpool]\n[contrastive]\n";
    write_text("contrastive.cfg", contrastive_net);
    write_text("contrastive_huge.cfg", contrastive_net + "classes=50000000\n");
    // A softmax of 3 inside a network whose output softmax gives the data file's 4 classes.
    write_text("inner_softmax.cfg", "[net]\nbatch=1\nmax_batches=5\nwidth=8\nheight=8\nchannels=3\n"
                                    "[connected]\noutput=3\nactivation=linear\n[softmax]\n"
                                    "[connected]\noutput=4\nactivation=linear\n[softmax]\n");
    write_text("c8.data", "classes=8\nlabels=labels8.txt\ntrain=list.txt\nbackup=backup\n");
    write_text("labels8.txt", "a\nb\nc\nd\ne\nf\ng\nh\n");
    write_text("text.txt", "abc abc abc\n");
    const std::string no_loss = " produces no loss: it has no [cost], [softmax], [contrastive] or detection layer";
    const std::string no_max = " sets no max_batches (it is 0): there would be no iteration to train";
    expect_refusals({
        {"classifier train c.data noloss_cls.cfg", 1, "classifier train: the network of noloss_cls.cfg" + no_loss},
        {"cifar train noloss_cifar.cfg", 1, "cifar train: the network of noloss_cifar.cfg" + no_loss},
        {"cifar distill noloss_cifar.cfg", 1, "cifar distill: the network of noloss_cifar.cfg" + no_loss},
        {"captcha train noloss_captcha.cfg", 1, "captcha train: the network of noloss_captcha.cfg" + no_loss},
        {"dice train noloss_dice.cfg", 1, "dice train: the network of noloss_dice.cfg" + no_loss},
        {"compare train noloss_pairs.cfg", 1, "compare train: the network of noloss_pairs.cfg" + no_loss},
        {"tag train noloss_tag.cfg", 1, "tag train: the network of noloss_tag.cfg" + no_loss},
        {"go train noloss_go.cfg", 1, "go train: the network of noloss_go.cfg" + no_loss},
        {"rnn train noloss_rnn.cfg -file text.txt", 1, "rnn train: the network of noloss_rnn.cfg" + no_loss},
        {"super train noloss_super.cfg", 1, "super train: the network of noloss_super.cfg" + no_loss},
        {"voxel train noloss_super.cfg", 1, "voxel train: the network of noloss_super.cfg" + no_loss},
        {"writing train noloss_writing.cfg", 1, "writing train: the network of noloss_writing.cfg" + no_loss},
        {"detector train d.data det.cfg", 1, "detector train: the [net] section of det.cfg" + no_max},
        {"super train nomax_super.cfg", 1, "super train: the [net] section of nomax_super.cfg" + no_max},
        {"voxel train nomax_super.cfg", 1, "voxel train: the [net] section of nomax_super.cfg" + no_max},
        {"rnn train nomax_rnn.cfg -file text.txt", 1, "rnn train: the [net] section of nomax_rnn.cfg" + no_max},
        {"coco train nomax_grid.cfg", 1, "coco train: the [net] section of nomax_grid.cfg" + no_max},
        {"vorn train nomax_grid.cfg", 1, "vorn train: the [net] section of nomax_grid.cfg" + no_max},
        {"classifier train c8.data contrastive.cfg", 1,
         "classifier train: layer 2 ([contrastive]) of contrastive.cfg reads 1000 truth values a picture (one per "
         "class: classes=1000), but the data file c8.data (classes=8) gives 8"},
        {"classifier train c8.data contrastive_huge.cfg", 1,
         "layer 2 ([contrastive]) of contrastive_huge.cfg reads 50000000 truth values a picture (one per class: "
         "classes=50000000), but the data file c8.data (classes=8) gives 8"},
        {"classifier train c.data inner_softmax.cfg", 1,
         "classifier train: layer 1 ([softmax]) of inner_softmax.cfg reads 3 truth values a picture (one per input), "
         "but the data file c.data (classes=4) gives 4"},
    });
    EXPECT_EQ(std::system("test -z \"$(find backup imagenet_backup -type f)\""), 0) << "nothing saved";
}

#if QX_GPU_HOST
// On a device the step stages truth rows at the network's own width (its last layer's truths, else its outputs)
// and the layers read that copy: a data width unlike it is refused there, and only there.
TEST(NetworkFitDeath, DeviceStepsTakeTruthRowsOfTheNetworksWidth) {
    qxtest::apps::scoped_workdir dir("trainer_device_rows");
    const std::string features = "[net]\nbatch=2\nmax_batches=5\nwidth=2\nheight=2\nchannels=3\ncontrastive=1\n"
                                 "[convolutional]\nfilters=4\nsize=1\nstride=1\npad=0\nactivation=linear\n"
                                 "[avgpool]\n[contrastive]\nclasses=8\n";
    write_text("end.cfg", features);
    write_text("inner.cfg", features + "[connected]\noutput=4\nactivation=linear\n");
    const truth_rows rows{8, "the data file c8.data (classes=8)"};
    network inner_cpu = qxtest::apps::parse_test_network("inner_cpu.cfg", features + "[connected]\noutput=4\n");
    require_trainable(inner_cpu, "classifier train", "inner.cfg", rows, true);
    free_network(inner_cpu);
    gpu_host::reset_for_tests();
    cuda_set_device(0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network end = parse_network_cfg("end.cfg");
    network inner = parse_network_cfg("inner.cfg");
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    require_trainable(end, "classifier train", "end.cfg", rows, true);
    EXPECT_EXIT(require_trainable(inner, "classifier train", "inner.cfg", rows, true), testing::ExitedWithCode(1),
                "classifier train: on a GPU the network of inner.cfg takes truth rows of 4 values a picture \\(its last "
                "layer's\\), but the data file c8.data \\(classes=8\\) gives 8");
    free_network(inner);
    free_network(end);
    current_gpu_index = -1;
    gpu_host::reset_for_tests();
}
#endif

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
