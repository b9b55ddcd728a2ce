// The quillax command on cfg and data files with a value that is not a number of its key, or out of its range: the
// command stops with status 1 and names the file, the line and the key, before anything is trained or saved.
#include <gtest/gtest.h>

#include <string>

#include "apps/apps_test_support.h"
#include "apps/test_small_apps_cli.h"

namespace {
namespace qxt_network_test_cfg_slips_cli {

using qxtest::apps::scoped_workdir;
using qxtest::small_apps::expect_refusals;
using qxtest::small_apps::file_exists;
using qxtest::small_apps::write_text;

// A one-class detector on 32 x 32 pictures, with net_line after the [net] keys and the head's anchors given.
std::string detector_cfg(const std::string &net_line, const std::string &head_anchors = "4,4,8,8,16,16") {
    return "[net]\nwidth=32\nheight=32\nchannels=3\nbatch=2\nmax_batches=2\n" + net_line +
           "\n[convolutional]\nfilters=18\nsize=1\nactivation=linear\n[vorn]\nmask=0,1,2\nanchors=" + head_anchors +
           "\nclasses=1\nnum=3\n";
}

TEST(CfgSlipsCli, ValuesThatAreNotNumbersOfTheirKeyStopTheCommandNamingIt) {
    scoped_workdir dir("cfg_slips_cli");
    write_text("one.names", "thing\n");
    write_text("train.txt", "missing.png\n");
    write_text("a.data", "classes=1\ntrain=train.txt\nvalid=train.txt\nnames=one.names\nbackup=.\n");
    write_text("rate.cfg", detector_cfg("learning_rate=abc"));
    write_text("width.cfg", "[net]\nwidth=abc\nheight=32\nchannels=3\n[convolutional]\nfilters=2\nsize=1\n");
    write_text("filters.cfg", "[net]\nwidth=8\nheight=8\nchannels=3\n[convolutional]\nfilters=16x\nsize=1\n");
    write_text("anchors.cfg", detector_cfg("", "10,13,16,30"));
    write_text("classifier.cfg", "[net]\nwidth=8\nheight=8\nchannels=3\n[convolutional]\nfilters=2\nsize=1\n"
                                 "[avgpool]\n[softmax]\n");
    write_text("classes.data", "classes=abc\nvalid=train.txt\nlabels=one.names\n");
    write_text("top.data", "classes=2\ntop=0\nlabels=one.names\n");
    expect_refusals({
        {"detector train a.data rate.cfg", 1,
         "Config file error: rate.cfg, line 7, [net] learning_rate: 'abc' is not a number of at least 0\n"},
        {"detector train a.data width.cfg", 1,
         "Config file error: width.cfg, line 2, [net] width: 'abc' is not an integer of at least 0\n"},
        {"detector test a.data filters.cfg", 1,
         "Config file error: filters.cfg, line 6, [convolutional] filters: '16x' is not an integer of at least 1\n"},
        {"detector test a.data anchors.cfg", 1,
         "Config file error: anchors.cfg, line 14, [vorn] anchors: 4 values for num = 3 anchors, which need 6 (a "
         "width and a height each)\n"},
        {"classifier valid classes.data classifier.cfg", 1,
         "Config file error: classes.data, line 1, classes: 'abc' is not an integer of at least 1\n"},
        {"classifier predict top.data classifier.cfg", 1,
         "Config file error: top.data, line 2, top: '0' is out of range: it must be an integer of at least 1\n"},
    });
    // Refused before training: no weights were written.
    EXPECT_FALSE(file_exists("rate_final.weights"));
    EXPECT_FALSE(file_exists("rate_last.weights"));
}

}  // namespace qxt_network_test_cfg_slips_cli
}  // namespace
