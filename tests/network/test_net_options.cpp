// The [net] section: batching, lists, defaults, and the checks that refuse unusable values.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "network/network.h"
#include "core/option_list.h"
#include "network/parser.h"

namespace {
namespace qxt_network_test_net_options {

// Feeds cfg lines to parse_net_options and checks the network fields, the stderr text or the exit
// status that follow. NetFixture turns the lines into an option list and owns both that list and
// the network; a test then calls parse or parse_stderr before it looks at a field. Some values are
// clamped, filled up or replaced by a default, while unusable ones end the process with status 1,
// so those cases run in a child process.
struct NetFixture {
    list *options = make_list();
    network net = make_network(0);

    explicit NetFixture(std::initializer_list<const char *> lines) {
        // String literals are read-only and not on the heap, so the list gets a copy of its own,
        // which the destructor releases with the entries.
        for (const char *line : lines) read_option(strdup(line), options);
    }
    ~NetFixture() {
        // Contents first: once the list is gone, its entries can no longer be reached.
        free_list_contents_kvp(options);
        free_list(options);
        free_network(net);
    }
    // The reference points into the fixture and is valid no longer than the fixture is.
    network &parse() {
        parse_net_options(options, &net);
        return net;
    }
    std::string parse_stderr() {
        testing::internal::CaptureStderr();
        parse_net_options(options, &net);
        return testing::internal::GetCapturedStderr();
    }
};

// A macro because it stands for three separate elements of a braced list, which a single constant
// could not supply.
#define SIZE "width=416", "height=416", "channels=3"

TEST(NetOptions, BatchIsMiniBatchTimesTimeSteps) {
    // 64 / 16 = 4 images, times 3 time steps = 12. The division drops the remainder: 10 / 3 = 3.
    // track=0 merely fills the third place where no time steps are wanted.
    const struct {
        const char *batch, *subdivisions, *time_steps;
        int want_batch, want_subdivisions;
    } cases[] = {
        {"batch=64", "subdivisions=16", "time_steps=1", 4, 16},
        {"batch=64", "subdivisions=16", "time_steps=3", 12, 16},
        {"batch=1", "subdivisions=1", "track=0", 1, 1},
        {"batch=10", "subdivisions=3", "track=0", 3, 3},
    };
    for (const auto &c : cases) {
        NetFixture f{SIZE, c.batch, c.subdivisions, c.time_steps};
        network &net = f.parse();
        EXPECT_EQ(net.batch, c.want_batch) << c.batch << " " << c.subdivisions << " " << c.time_steps;
        EXPECT_EQ(net.subdivisions, c.want_subdivisions);
    }
}

TEST(NetOptions, SequentialSubdivisionsClampedToSubdivisions) {
    NetFixture f{SIZE, "subdivisions=4", "sequential_subdivisions=8"};
    EXPECT_EQ(f.parse().sequential_subdivisions, 4);
    EXPECT_EQ(f.net.initial_sequential_subdivisions, 4);
    // Without the key the value is that of subdivisions, so 4; a smaller one, as in the next case,
    // stays as given.
    NetFixture g{SIZE, "subdivisions=4"};
    EXPECT_EQ(g.parse().sequential_subdivisions, 4);
    NetFixture h{SIZE, "subdivisions=4", "sequential_subdivisions=2"};
    EXPECT_EQ(h.parse().initial_sequential_subdivisions, 2);
}

TEST(NetOptions, MixupCodeFromCutmixAndMosaic) {
    // Cutmix with mosaic gives 4 and wins over mixup, mosaic alone 3, cutmix alone 2, mixup alone
    // 1. The blur, flip and hue lines are fillers for the unused places.
    const struct {
        const char *a, *b, *c;
        int want;
    } cases[] = {
        {"cutmix=1", "mosaic=1", "mixup=1", 4}, {"mosaic=1", "mixup=0", "blur=0", 3},
        {"cutmix=1", "mixup=0", "blur=0", 2},   {"mixup=1", "blur=0", "flip=1", 1},
        {"blur=0", "flip=1", "hue=0", 0},
    };
    for (const auto &c : cases) {
        NetFixture f{SIZE, c.a, c.b, c.c};
        EXPECT_EQ(f.parse().mixup, c.want) << c.a << " " << c.b << " " << c.c;
    }
}

TEST(NetOptions, StepsListsCountUpToTheComment) {
    // The # ends the list, so 500 is not counted and two steps remain. Without seq_scales the
    // factors are 1, which leaves the sequence unchanged.
    NetFixture f{SIZE, "policy=steps", "steps=400,450#late,500", "scales=.1,.1"};
    network &net = f.parse();
    ASSERT_EQ(net.num_steps, 2);
    EXPECT_EQ(net.steps[0], 400);
    EXPECT_EQ(net.steps[1], 450);
    EXPECT_FLOAT_EQ(net.scales[0], .1f);
    EXPECT_FLOAT_EQ(net.scales[1], .1f);
    EXPECT_EQ(net.seq_scales[0], 1.0f);
    EXPECT_EQ(net.seq_scales[1], 1.0f);

    // The number of steps decides the length: missing scales become 1, and the fourth seq_scales
    // value is ignored.
    NetFixture g{SIZE, "policy=steps", "steps=10,20,30", "scales=.5", "seq_scales=2,3,4,5"};
    network &n2 = g.parse();
    ASSERT_EQ(n2.num_steps, 3);
    EXPECT_EQ(n2.scales[0], .5f);
    EXPECT_EQ(n2.scales[1], 1.0f);
    EXPECT_EQ(n2.scales[2], 1.0f);
    EXPECT_EQ(n2.seq_scales[2], 4.0f);
}

TEST(NetOptions, SgdrWithoutStepsStoresNoList) {
    NetFixture f{SIZE, "policy=sgdr", "max_batches=1000"};
    network &net = f.parse();
    EXPECT_EQ(net.num_steps, 0);
    // sgdr_cycle falls back to max_batches, so one cycle spans the whole training.
    EXPECT_EQ(net.sgdr_cycle, 1000);
    EXPECT_EQ(net.sgdr_mult, 2);
}

TEST(NetOptions, SizesAndDerivedDefaults) {
    NetFixture f{SIZE, "resize_step=48.9", "workspace_size_limit_MB=0.5"};
    network &net = f.parse();
    // Twice the larger side, 2 * 416; min_crop is the plain 416.
    EXPECT_EQ(net.max_crop, 832);
    EXPECT_EQ(net.min_crop, 416);
    EXPECT_EQ(net.inputs, 416 * 416 * 3);
    // Read as a number with a fraction and cut to an integer, not rounded: 48.9 becomes 48.
    EXPECT_EQ(net.resize_step, 48);
    // 0.5 * 1024 * 1024 bytes. The default checked further down is 1024 MB.
    EXPECT_EQ(net.workspace_size_limit, 524288u);
    EXPECT_FLOAT_EQ(net.learning_rate, 0.001f);
    EXPECT_FLOAT_EQ(net.momentum, 0.9f);
    EXPECT_EQ(net.policy, POLICY_CONSTANT);
    EXPECT_EQ(net.flip, 1);
    EXPECT_FLOAT_EQ(net.max_chart_loss, 20.0f);

    // inputs alone is enough; width, height and channels may then be left out.
    NetFixture g{"inputs=10"};
    network &n2 = g.parse();
    EXPECT_EQ(n2.workspace_size_limit, 1073741824u);
    EXPECT_EQ(n2.inputs, 10);
}

TEST(NetOptions, AnnouncedDefaultsInLookupOrder) {
    NetFixture f{SIZE};
    std::string err = f.parse_stderr();
    const char *order[] = {"max_batches: Using default '0'", "batch: Using default '1'",
                           "learning_rate: Using default '0.001000'", "momentum: Using default '0.900000'",
                           "decay: Using default '0.000100'", "subdivisions: Using default '1'",
                           "policy: Using default 'constant'", " GPU isn't used"};
    size_t at = 0;
    for (const char *line : order) {
        // Searching from the last hit onwards checks the order as well: a line that was announced
        // too early is not found.
        size_t found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << err;
        at = found;
    }
    EXPECT_EQ(err.find("B1"), std::string::npos) << "adam parameters are looked up only with adam";
    NetFixture g{SIZE, "adam=1"};
    EXPECT_NE(g.parse_stderr().find("B1: Using default '0.900000'"), std::string::npos);
}

// Policy names are case-sensitive. An unknown one gives a warning and a constant rate, and loading
// goes on.
TEST(NetOptions, UnknownPolicyNameFallsBackToConstant) {
    NetFixture f{SIZE, "policy=Steps"};
    std::string err = f.parse_stderr();
    EXPECT_NE(err.find("Couldn't find policy Steps, going with constant\n"), std::string::npos);
    EXPECT_EQ(f.net.policy, POLICY_CONSTANT);
}

TEST(NetOptionsDeath, RefusesUnusableValues) {
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits. 2000000000 * 2000000000 * 3 = 1.2e19 is
    // beyond even a signed 64-bit integer, so the limit has to be checked before the full product
    // is formed.
    const struct {
        std::initializer_list<const char *> lines;
        const char *message;
    } cases[] = {
        {{SIZE, "subdivisions=0"}, "subdivisions: '0' is out of range: it must be an integer of at least 1"},
        {{SIZE, "workspace_size_limit_MB=7777777777700012609526036616329442"},
         "workspace_size_limit_MB: '7777777777700012609526036616329442' is out of range"},
        {{SIZE, "policy=steps", "steps=100"}, "STEPS policy must have steps and scales in cfg file"},
        {{"width=416", "height=416"}, "No input parameters supplied"},
        // Sizes whose product would wrap: refused naming the keys instead of a huge or negative allocation.
        {{"width=65536", "height=65536", "channels=3"},
         "width = 65536, height = 65536, channels = 3: more than 2147483647 input values per image"},
        {{"width=2000000000", "height=2000000000", "channels=3"},
         "width = 2000000000, height = 2000000000, channels = 3: more than 2147483647 input values per image"},
        {{SIZE, "batch=65536", "time_steps=65536"}, "time_steps = 65536 is more than"},
    };
    for (const auto &c : cases) {
        // The fixture is built inside the statement, so it lives in the child process that parse
        // ends. message is a pattern looked for in that child's stderr.
        EXPECT_EXIT(
            {
                NetFixture f(c.lines);
                f.parse();
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// A policy that cannot give a rate concerns training only (which checks it first): the cfg still loads.
TEST(NetOptions, PoliciesWithoutTheirValuesStillLoad) {
    const std::initializer_list<const char *> cases[] = {
        {SIZE, "policy=step", "step=0"},
        {SIZE, "policy=poly"},
        {SIZE, "policy=sgdr"},
        {SIZE, "policy=sgdr", "max_batches=100", "sgdr_mult=0"},
    };
    for (const auto &lines : cases) {
        NetFixture f(lines);
        // There is no value to compare: a refusal would exit and take the whole test program with
        // it.
        f.parse_stderr();
    }
}

TEST(NetOptionsDeath, ContrastiveNeedsMiniBatchOfTwo) {
    // A lambda, because braces do not protect commas in a macro argument and the list would split
    // EXPECT_EXIT's arguments. batch=1 over 2 subdivisions leaves a mini-batch of 1 / 2 = 0, below
    // the two that are needed.
    auto run = [] {
        NetFixture f{SIZE, "batch=1", "subdivisions=2", "contrastive=1"};
        f.parse();
    };
    // A configuration error like every other: status 1, not the success status.
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), "");
}

}  // namespace qxt_network_test_net_options
}  // namespace
