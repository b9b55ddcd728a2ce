// Every numeric key of every section the cfg reader reads: a value at the edge of its range builds; a value that
// is not a number of the key's type and one outside its range are refused naming the file, the line, the section
// and the key, with what the key takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "test_asan.h"
#include "test_network_util.h"

#ifdef QX_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {
namespace qxt_network_test_cfg_key_ranges {

// A refusal thrown out of the builder by the fatal hook: the whole table runs in one process. The builder's
// half-made records are the catcher's to forget (the hook's contract), so the leak checker is told not to count
// them.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throwing takes control from the refusing call straight to the catch in build. The exception
// keeps its own copy of the message, so the text can still be read after the builder's frames are
// gone.
void throw_refusal(const char *message, void *) { throw refusal(message); }

// Installs the hook for the life of one test. The hook is shared by the whole process, so the
// guard has to be made before the first build and must outlive the last one. Its destructor sets
// the hook to null rather than to an earlier one, so these guards do not nest.
struct throwing_fatal_hook {
#ifdef QX_TEST_ASAN
    // Allocations made on this thread while the object lives are left out of the leak report. That
    // includes builds that succeed, so these tests do not look for leaks after free_network. As a
    // member it is made before the hook is set and goes away after the hook is removed.
    __lsan::ScopedDisabler abandoned_builds;
#endif
    throwing_fatal_hook() { set_fatal_hook(throw_refusal, nullptr); }
    ~throwing_fatal_hook() { set_fatal_hook(nullptr, nullptr); }
};

// Cfg texts with one section under test; "@" marks the line where the key goes.
#define IMAGE "[net]\nwidth=8\nheight=8\nchannels=3\nbatch=2\n"
#define SEQUENCE "[net]\nwidth=2\nheight=2\nchannels=3\nbatch=2\ntime_steps=2\n"
const char *kNet = "[net]\nwidth=8\nheight=8\nchannels=3\n@\n[connected]\noutput=2\n";
// The first of two lines with one key is the one read: the input size's keys go before those of the cfg.
const char *kNetFirst = "[net]\n@\nwidth=8\nheight=8\nchannels=3\n[connected]\noutput=2\n";
const char *kAdam = "[net]\nwidth=8\nheight=8\nchannels=3\nadam=1\n@\n[connected]\noutput=2\n";
// Sets the policy for the rows of step and scale.
const char *kStep = "[net]\nwidth=8\nheight=8\nchannels=3\npolicy=step\n@\n[connected]\noutput=2\n";
// The range of gamma depends on the policy: under exp a negative value is refused.
const char *kExp = "[net]\nwidth=8\nheight=8\nchannels=3\npolicy=exp\n@\n[connected]\noutput=2\n";
// Under sigmoid gamma may be any finite number, so -1e30 builds here and only a value too large
// for a float is refused.
const char *kSigmoid = "[net]\nwidth=8\nheight=8\nchannels=3\npolicy=sigmoid\n@\n[connected]\noutput=2\n";
const char *kConv = IMAGE "[convolutional]\nfilters=2\nsize=3\nactivation=linear\n@\n";
// output is fixed here, so its own row uses a text that leaves it out.
const char *kConnected = IMAGE "[connected]\noutput=2\n@\n";
// As with the convolution, filters and size have rows with their own texts; stride and pad are
// tried here.
const char *kLocal = IMAGE "[local]\nfilters=2\nsize=3\n@\n";
// mean, std and atoms go here, after a fixed filters=2.
const char *kImplicit = IMAGE "[implicit]\nfilters=2\n@\n";
// stride_x and stride_y must be at least 1 here, while [convolutional] takes any integer for them.
// The rows for size and stride use texts that do not set those keys already.
const char *kMaxpool = IMAGE "[maxpool]\nsize=2\nstride=2\n@\n";
// Laid out like the maxpool text, so the two pooling sections are held to the same limits on
// stride, size and padding.
const char *kLocalAvg = IMAGE "[local_avgpool]\nsize=2\nstride=2\n@\n";
// The convolution gives 4 channels because a reversed reorg3d needs a multiple of the stride
// squared, here 2 * 2 = 4. Going forward, the stride of 2 divides the 8 x 8 input.
const char *kReorg3d = IMAGE "[convolutional]\nfilters=4\nsize=1\n[reorg3d]\nstride=2\n@\n";
// [reorg] is a type of its own in the keyword table, not another spelling of [reorg3d], so its
// keys get separate rows.
const char *kReorg = IMAGE "[convolutional]\nfilters=4\nsize=1\n[reorg]\nstride=2\n@\n";
// Negative strides are allowed: -2 builds. The one int refused is -2147483648, whose negation does
// not fit in an int.
const char *kUpsample = IMAGE "[upsample]\n@\n";
// The 4 x 4 window fits in the 8 x 8 image. The rows for crop_width and crop_height each leave out
// the key they try.
const char *kCrop = IMAGE "[crop]\ncrop_width=4\ncrop_height=4\n@\n";
// probability stops short of 1: 0.99 builds and 1 itself is refused.
const char *kDropout = IMAGE "[convolutional]\nfilters=2\nsize=1\n[dropout]\n@\n";
// The section is empty apart from the key, so its other settings stay at their defaults.
const char *kLrn = IMAGE "[normalization]\n@\n";
// Works straight on the image, 8 * 8 * 3 = 192 values each.
const char *kSoftmax = IMAGE "[softmax]\n@\n";
// The cost layer takes its input from the softmax. A negative scale is accepted, while ratio must
// stay from 0 to 1.
const char *kCost = IMAGE "[softmax]\n[cost]\n@\n";
// layers=-1 names the convolution just before, so the route has one source of 2 channels.
const char *kRoute = IMAGE "[convolutional]\nfilters=2\nsize=1\n[route]\nlayers=-1\n@\n";
// The layers are 0 convolution, 1 avgpool and 2 scale_channels, so from=-2 names layer 0. Its 3
// channels match the 3 values that the pooling leaves per image.
const char *kScaleChannels = IMAGE "[convolutional]\nfilters=3\nsize=1\n[avgpool]\n[scale_channels]\nfrom=-2\n@\n";
// output and hidden are set here, so each has a row whose text leaves it out.
const char *kRnn = SEQUENCE "[rnn]\noutput=2\nhidden=2\n@\n";
// output is the one size this section is given; its own row starts from an empty [gru].
const char *kGru = SEQUENCE "[gru]\noutput=2\n@\n";
// Like the [gru] text, with only output set before the key.
const char *kLstm = SEQUENCE "[lstm]\noutput=2\n@\n";
// Used for history_size alone, so the section has no other key.
const char *kHistory = SEQUENCE "[history]\n@\n";
// A 1 x 1 kernel on the 2 x 2 input, with 3 channels in, hidden and out. The rows for output,
// hidden and size each leave out their own key.
const char *kCrnn = SEQUENCE "[crnn]\noutput=3\nhidden=3\nsize=1\n@\n";
// Like the crnn text but without hidden. state_constrain is an integer here and time_normalizer a
// real number, so they get different kinds of malformed text.
const char *kConvLstm = SEQUENCE "[conv_lstm]\noutput=3\nsize=1\n@\n";
const char *kVorn = IMAGE "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\n@\n";
// A Gaussian box takes 8 values instead of 4, so 3 * (8 + 1 + 1) = 30 filters; the row for num = 1
// has 10.
const char *kGaussian = IMAGE "[convolutional]\nfilters=30\nsize=1\n[Gaussian_vorn]\nnum=3\nclasses=1\n@\n";
// 3 * (4 + 1 + 1) = 18 filters again. coords may only be 4, so its range reads "from 4 to 4" and
// the edge is the single value allowed.
const char *kRegion = IMAGE "[convolutional]\nfilters=18\nsize=1\n[region]\nnum=3\nclasses=1\n@\n";
// The outputs must match the grid: 2 * 2 cells * (1 box * 5 + 1 class) = 24. With two classes it
// is 4 * 7 = 28, and with side = 1 it is 6, which is why those rows bring their own [connected]
// output.
const char *kDetection = IMAGE "[connected]\noutput=24\n[detection]\nside=2\nnum=1\ncoords=4\nclasses=1\n@\n";
// Does not use IMAGE, since it needs another shape: 4 images of 1 x 1 x 6, so each image is one
// vector of 6 values.
const char *kContrastive = "[net]\nwidth=1\nheight=1\nchannels=6\nbatch=4\n[contrastive]\nclasses=2\n@\n";

// What the keys take, in the reader's words.
const char *kInt = "an integer";
// These texts are compared with the refusals word for word, so a change of wording in the reader
// has to be made here too.
const char *kNonNegative = "an integer of at least 0";
const char *kPositive = "an integer of at least 1";
// Switches are read as integers with a range, so 2 is refused rather than taken as on.
const char *kFlagged = "an integer from 0 to 1";
// -1 is a valid value here; both ends of the range appear as edges in the rows.
const char *kStreams = "an integer from -1 to 15";
// The first test recognises this case by comparing pointers, so a row must use this constant and
// not a literal with the same words.
const char *kFinite = "a finite number";
// The word "number" is what marks a key as real for is_real; descriptions of integer keys must not
// contain it.
const char *kNonNegativeNumber = "a number of at least 0";
// Zero is refused but there is no smallest value: 1e-30 builds as a loss_scale.
const char *kPositiveNumber = "a number above 0";
// Both ends belong to the range: the rows build with 0 and with 1.
const char *kUnit = "a number from 0 to 1";
// A number truncated into an int field: the values that truncate into the range.
const char *kTruncatedFlag = "a number above -1 and below 2";

// One key in one section. The first test makes three cfgs from each row: the edge value, a
// malformed text and the value out of range.
struct key_row {
    const char *cfg;           // the section's text, "@" where the key goes
    const char *section;       // its header
    const char *key;
    // Also decides, through is_real, which list of malformed texts the key is tried with.
    const char *takes;         // what the refusal says the key takes
    // It has to make a network that builds as a whole, not only pass the range check, so it must
    // suit the sizes in the row's text.
    const char *edge;          // a value at the edge of the range, which builds
    // Must be well formed for the key's type, because the expected message is "out of range" and
    // not "is not". 2147483648 is still an integer, though one past the largest int.
    const char *out_of_range;  // a number outside it
};

// Grouped by section and kept by hand, so a new key is covered once a row names it. A key that a
// shared text already sets needs a text of its own, because the first of two equal keys wins and
// the row's value would never be read. The order matters slightly: the malformed texts rotate from
// row to row, so inserting a row changes which one the later rows get.
const key_row kRows[] = {
    // [net]
    {kNet, "[net]", "max_batches", kNonNegative, "0", "-1"},
    {kNet, "[net]", "batch", kNonNegative, "0", "-1"},
    {kNet, "[net]", "learning_rate", kNonNegativeNumber, "0", "-0.001"},
    {kNet, "[net]", "learning_rate_min", kNonNegativeNumber, "0", "-1e-5"},
    {kNet, "[net]", "sgdr_cycle", kNonNegative, "0", "-1"},
    {kNet, "[net]", "sgdr_mult", kNonNegative, "0", "-2"},
    {kNet, "[net]", "momentum", kNonNegativeNumber, "0", "-0.9"},
    {kNet, "[net]", "decay", kNonNegativeNumber, "0", "-1"},
    {kNet, "[net]", "subdivisions", kPositive, "1", "0"},
    {kNet, "[net]", "time_steps", kNonNegative, "0", "-1"},
    {kNet, "[net]", "track", kFlagged, "1", "2"},
    {kNet, "[net]", "augment_speed", kPositive, "1", "0"},
    {kNet, "[net]", "sequential_subdivisions", kPositive, "1", "0"},
    {kNet, "[net]", "try_fix_nan", kFlagged, "1", "-1"},
    {kNet, "[net]", "weights_reject_freq", kNonNegative, "0", "-5"},
    {kNet, "[net]", "equidistant_point", kNonNegative, "0", "-1"},
    {kNet, "[net]", "badlabels_rejection_percentage", "a number from 0 to 100", "100", "100.5"},
    {kNet, "[net]", "num_sigmas_reject_badlabels", kNonNegativeNumber, "0", "-3"},
    {kNet, "[net]", "ema_alpha", kUnit, "1", "1.01"},
    {kNet, "[net]", "use_cuda_graph", kFlagged, "0", "2"},
    {kNet, "[net]", "loss_scale", kPositiveNumber, "1e-30", "0"},
    {kNet, "[net]", "dynamic_minibatch", kFlagged, "1", "3"},
    {kNet, "[net]", "optimized_memory", "an integer from 0 to 3", "3", "4"},
    {kNet, "[net]", "workspace_size_limit_MB", "a number from 0 to 1.75922e+13", "0", "1e20"},
    {kNet, "[net]", "adam", kFlagged, "1", "2"},
    {kAdam, "[net]", "B1", "a number at least 0 and below 1", "0", "1"},
    {kAdam, "[net]", "B2", "a number at least 0 and below 1", "0.9999", "-0.5"},
    {kAdam, "[net]", "eps", kPositiveNumber, "1e-12", "0"},
    {kNetFirst, "[net]", "height", kNonNegative, "8", "-8"},
    {kNetFirst, "[net]", "width", kNonNegative, "8", "-416"},
    {kNetFirst, "[net]", "channels", kNonNegative, "3", "-3"},
    {kNetFirst, "[net]", "inputs", kNonNegative, "192", "-5"},
    {kNet, "[net]", "max_crop", kPositive, "8", "0"},
    {kNet, "[net]", "min_crop", kPositive, "1", "0"},
    {kNet, "[net]", "flip", kFlagged, "0", "2"},
    {kNet, "[net]", "blur", kNonNegative, "0", "-1"},
    {kNet, "[net]", "gaussian_noise", kNonNegative, "0", "-1"},
    {kNet, "[net]", "mixup", "an integer from 0 to 4", "4", "5"},
    {kNet, "[net]", "cutmix", kFlagged, "1", "2"},
    {kNet, "[net]", "mosaic", kFlagged, "1", "-1"},
    {kNet, "[net]", "letter_box", kFlagged, "1", "2"},
    {kNet, "[net]", "mosaic_bound", kFlagged, "1", "2"},
    {kNet, "[net]", "contrastive", kFlagged, "0", "2"},
    {kNet, "[net]", "contrastive_jit_flip", kFlagged, "1", "2"},
    {kNet, "[net]", "contrastive_color", kFlagged, "1", "2"},
    {kNet, "[net]", "unsupervised", kFlagged, "1", "2"},
    {kNet, "[net]", "label_smooth_eps", kUnit, "1", "-0.1"},
    {kNet, "[net]", "resize_step", "a number at least 1 and below 2.14748e+09", "1.5", "0.5"},
    {kNet, "[net]", "attention", kFlagged, "1", "2"},
    {kNet, "[net]", "adversarial_lr", kNonNegativeNumber, "0", "-1"},
    {kNet, "[net]", "max_chart_loss", kPositiveNumber, "0.5", "0"},
    {kNet, "[net]", "angle", "a number from -360 to 360", "-360", "1e30"},
    {kNet, "[net]", "aspect", "a number from 0.01 to 100", "100", "0"},
    {kNet, "[net]", "saturation", "a number above 0 and at most 100", "100", "0"},
    {kNet, "[net]", "exposure", "a number above 0 and at most 100", "0.01", "101"},
    {kNet, "[net]", "hue", "a number from -1 to 1", "-1", "1.5"},
    {kNet, "[net]", "power", kNonNegativeNumber, "0", "-4"},
    {kNet, "[net]", "burn_in", kNonNegative, "0", "-1000"},
    {kNet, "[net]", "show_receptive_field", kTruncatedFlag, "1", "2"},
    {kStep, "[net]", "step", kNonNegative, "0", "-1"},
    {kStep, "[net]", "scale", kNonNegativeNumber, "0", "-0.1"},
    {kExp, "[net]", "gamma", kNonNegativeNumber, "0", "-1"},
    {kSigmoid, "[net]", "gamma", kFinite, "-1e30", "1e39"},
    {kSigmoid, "[net]", "step", kNonNegative, "0", "-1"},
    // Keys every layer kind takes.
    {kConv, "[convolutional]", "clip", kNonNegativeNumber, "0", "-1"},
    {kConv, "[convolutional]", "onlyforward", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "dont_update", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "burnin_update", kNonNegative, "0", "-1"},
    {kConv, "[convolutional]", "stopbackward", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "train_only_bn", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "dontload", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "dontloadscales", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "learning_rate", kNonNegativeNumber, "0", "-1"},
    // [convolutional]
    {kConv, "[convolutional]", "groups", kPositive, "1", "0"},
    {kConv, "[convolutional]", "stride_x", kInt, "-1", "2147483648"},
    {kConv, "[convolutional]", "stride_y", kInt, "0", "-2147483649"},
    {kConv, "[convolutional]", "stride", kPositive, "1", "0"},
    {kConv, "[convolutional]", "dilation", kPositive, "1", "0"},
    {kConv, "[convolutional]", "antialiasing", kInt, "2", "2147483648"},
    {kConv, "[convolutional]", "pad", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "padding", kNonNegative, "0", "-1"},
    {kConv, "[convolutional]", "assisted_excitation", "a number above -1 and below 2.14748e+09", "0.5", "-1"},
    {kConv, "[convolutional]", "share_index", kInt, "-1000000000", "2147483648"},
    {kConv, "[convolutional]", "batch_normalize", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "cbn", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "binary", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "xnor", kFlagged, "0", "2"},
    {kConv, "[convolutional]", "bin_output", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "sway", kFlagged, "0", "2"},
    {kConv, "[convolutional]", "rotate", kFlagged, "0", "-1"},
    {kConv, "[convolutional]", "stretch", kFlagged, "0", "2"},
    {kConv, "[convolutional]", "stretch_sway", kFlagged, "0", "2"},
    {kConv, "[convolutional]", "flipped", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "dot", kFinite, "-1e30", "-1e39"},
    {kConv, "[convolutional]", "angle", "a number from -360 to 360", "360", "361"},
    {kConv, "[convolutional]", "grad_centr", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "reverse", kFinite, "0.5", "1e39"},
    {kConv, "[convolutional]", "coordconv", kFlagged, "1", "2"},
    {kConv, "[convolutional]", "stream", kStreams, "-1", "16"},
    {kConv, "[convolutional]", "wait_stream", kStreams, "15", "-2"},
    {IMAGE "[convolutional]\nsize=1\n@\n", "[convolutional]", "filters", kPositive, "1", "0"},
    {IMAGE "[convolutional]\nfilters=2\n@\n", "[convolutional]", "size", kPositive, "1", "-3"},
    // [connected], [local], [implicit]
    {IMAGE "[connected]\n@\n", "[connected]", "output", kPositive, "1", "0"},
    {kConnected, "[connected]", "batch_normalize", kFlagged, "1", "2"},
    {IMAGE "[local]\nsize=3\n@\n", "[local]", "filters", kPositive, "1", "0"},
    {IMAGE "[local]\nfilters=2\n@\n", "[local]", "size", kPositive, "1", "0"},
    {kLocal, "[local]", "stride", kPositive, "1", "0"},
    {kLocal, "[local]", "pad", kNonNegative, "0", "-1"},
    {kImplicit, "[implicit]", "mean", kFinite, "-3", "3.5e38"},
    {kImplicit, "[implicit]", "std", kNonNegativeNumber, "0", "-0.2"},
    {IMAGE "[implicit]\n@\n", "[implicit]", "filters", kPositive, "1", "0"},
    {kImplicit, "[implicit]", "atoms", kPositive, "1", "0"},
    // [maxpool], [local_avgpool]
    {IMAGE "[maxpool]\n@\n", "[maxpool]", "stride", kPositive, "1", "0"},
    {kMaxpool, "[maxpool]", "stride_x", kPositive, "1", "0"},
    {kMaxpool, "[maxpool]", "stride_y", kPositive, "1", "-1"},
    {IMAGE "[maxpool]\nstride=1\n@\n", "[maxpool]", "size", kPositive, "1", "-2147483648"},
    {kMaxpool, "[maxpool]", "padding", kNonNegative, "0", "-1"},
    {kMaxpool, "[maxpool]", "maxpool_depth", kFlagged, "1", "2"},
    {kMaxpool, "[maxpool]", "out_channels", kPositive, "1", "0"},
    {kMaxpool, "[maxpool]", "antialiasing", kInt, "1", "-2147483649"},
    {IMAGE "[maxpool]\nsize=1\nstride=1\n@\n", "[maxpool]", "maxpool_zero_nonmax", kFlagged, "1", "2"},
    {IMAGE "[local_avgpool]\n@\n", "[local_avgpool]", "stride", kPositive, "1", "0"},
    {kLocalAvg, "[local_avgpool]", "stride_x", kPositive, "1", "0"},
    {kLocalAvg, "[local_avgpool]", "stride_y", kPositive, "1", "0"},
    {IMAGE "[local_avgpool]\nstride=1\n@\n", "[local_avgpool]", "size", kPositive, "1", "-2147483648"},
    {kLocalAvg, "[local_avgpool]", "padding", kNonNegative, "0", "-1"},
    // [reorg3d], [reorg], [upsample], [crop]
    {IMAGE "[convolutional]\nfilters=4\nsize=1\n[reorg3d]\n@\n", "[reorg3d]", "stride", kPositive, "1", "0"},
    {kReorg3d, "[reorg3d]", "reverse", kFlagged, "0", "2"},
    {IMAGE "[convolutional]\nfilters=4\nsize=1\n[reorg]\n@\n", "[reorg]", "stride", kPositive, "1", "0"},
    {kReorg, "[reorg]", "reverse", kFlagged, "0", "-1"},
    {kUpsample, "[upsample]", "stride", "an integer of at least -2147483647", "-2", "-2147483648"},
    {kUpsample, "[upsample]", "scale", kFinite, "-0.5", "1e39"},
    {IMAGE "[crop]\ncrop_width=4\n@\n", "[crop]", "crop_height", kPositive, "1", "0"},
    {IMAGE "[crop]\ncrop_height=4\n@\n", "[crop]", "crop_width", kPositive, "1", "-4"},
    {kCrop, "[crop]", "flip", kFlagged, "1", "2"},
    {kCrop, "[crop]", "angle", "a number from -360 to 360", "360", "1e30"},
    {kCrop, "[crop]", "saturation", "a number above 0 and at most 100", "100", "0"},
    {kCrop, "[crop]", "exposure", "a number above 0 and at most 100", "0.5", "-1"},
    {kCrop, "[crop]", "noadjust", kFlagged, "1", "2"},
    {kCrop, "[crop]", "shift", kFinite, "0.2", "1e39"},
    // [dropout], [normalization], [softmax], [cost]
    {kDropout, "[dropout]", "probability", "a number at least 0 and below 1", "0.99", "1"},
    {kDropout, "[dropout]", "dropblock", kFlagged, "1", "2"},
    {kDropout, "[dropout]", "dropblock_size_rel", kUnit, "1", "1.5"},
    {kDropout, "[dropout]", "dropblock_size_abs", "a number above -1 and below 2.14748e+09", "3.5", "-1"},
    {kLrn, "[normalization]", "alpha", kNonNegativeNumber, "0", "-0.0001"},
    {kLrn, "[normalization]", "beta", kFinite, "-0.75", "1e39"},
    {kLrn, "[normalization]", "kappa", kPositiveNumber, "0.5", "0"},
    {kLrn, "[normalization]", "size", kPositive, "1", "0"},
    {kSoftmax, "[softmax]", "groups", kPositive, "1", "0"},
    {kSoftmax, "[softmax]", "temperature", kPositiveNumber, "0.1", "0"},
    {kSoftmax, "[softmax]", "spatial", kTruncatedFlag, "0.7", "2"},
    {kSoftmax, "[softmax]", "noloss", kFlagged, "1", "2"},
    {kCost, "[cost]", "scale", kFinite, "-2", "1e39"},
    {kCost, "[cost]", "ratio", kUnit, "1", "2"},
    // [route], [scale_channels]
    {kRoute, "[route]", "groups", kPositive, "1", "0"},
    {kRoute, "[route]", "group_id", kNonNegative, "0", "-1"},
    {kRoute, "[route]", "stream", kStreams, "15", "16"},
    {kRoute, "[route]", "wait_stream", kStreams, "-1", "-2"},
    {kScaleChannels, "[scale_channels]", "scale_wh", kFlagged, "0", "2"},
    // Recurrent kinds
    {SEQUENCE "[rnn]\nhidden=2\n@\n", "[rnn]", "output", kPositive, "1", "0"},
    {SEQUENCE "[rnn]\noutput=2\n@\n", "[rnn]", "hidden", kPositive, "1", "-1"},
    {kRnn, "[rnn]", "batch_normalize", kFlagged, "1", "2"},
    {kRnn, "[rnn]", "logistic", kInt, "3", "2147483648"},
    {kRnn, "[rnn]", "shortcut", kFlagged, "0", "2"},
    {SEQUENCE "[gru]\n@\n", "[gru]", "output", kPositive, "1", "0"},
    {kGru, "[gru]", "batch_normalize", kFlagged, "1", "2"},
    {SEQUENCE "[lstm]\n@\n", "[lstm]", "output", kPositive, "1", "0"},
    {kLstm, "[lstm]", "batch_normalize", kFlagged, "1", "2"},
    {kHistory, "[history]", "history_size", kPositive, "1", "0"},
    {SEQUENCE "[crnn]\noutput=3\nhidden=3\n@\n", "[crnn]", "size", kPositive, "1", "0"},
    {kCrnn, "[crnn]", "stride", kPositive, "1", "0"},
    {kCrnn, "[crnn]", "dilation", kPositive, "1", "0"},
    {kCrnn, "[crnn]", "pad", kFlagged, "1", "2"},
    {kCrnn, "[crnn]", "padding", kNonNegative, "0", "-1"},
    {SEQUENCE "[crnn]\nhidden=3\nsize=1\n@\n", "[crnn]", "output", kPositive, "1", "0"},
    {SEQUENCE "[crnn]\noutput=3\nsize=1\n@\n", "[crnn]", "hidden", kPositive, "1", "0"},
    {kCrnn, "[crnn]", "groups", kPositive, "1", "0"},
    {kCrnn, "[crnn]", "batch_normalize", kFlagged, "1", "2"},
    {kCrnn, "[crnn]", "xnor", kFlagged, "0", "2"},
    {kCrnn, "[crnn]", "shortcut", kFlagged, "0", "2"},
    {SEQUENCE "[conv_lstm]\noutput=3\n@\n", "[conv_lstm]", "size", kPositive, "1", "0"},
    {kConvLstm, "[conv_lstm]", "stride", kPositive, "1", "0"},
    {kConvLstm, "[conv_lstm]", "dilation", kPositive, "1", "0"},
    {kConvLstm, "[conv_lstm]", "pad", kFlagged, "1", "2"},
    {kConvLstm, "[conv_lstm]", "padding", kNonNegative, "0", "-1"},
    {SEQUENCE "[conv_lstm]\nsize=1\n@\n", "[conv_lstm]", "output", kPositive, "1", "0"},
    {kConvLstm, "[conv_lstm]", "groups", kPositive, "1", "0"},
    {kConvLstm, "[conv_lstm]", "batch_normalize", kFlagged, "1", "2"},
    {kConvLstm, "[conv_lstm]", "xnor", kFlagged, "0", "2"},
    {kConvLstm, "[conv_lstm]", "peephole", kFlagged, "1", "2"},
    {kConvLstm, "[conv_lstm]", "bottleneck", kFlagged, "1", "2"},
    {kConvLstm, "[conv_lstm]", "state_constrain", kNonNegative, "0", "-1"},
    {kConvLstm, "[conv_lstm]", "shortcut", kFlagged, "0", "2"},
    {kConvLstm, "[conv_lstm]", "time_normalizer", kNonNegativeNumber, "0", "-1"},
    // [vorn]
    {IMAGE "[convolutional]\nfilters=15\nsize=1\n[vorn]\nnum=3\n@\n", "[vorn]", "classes", kNonNegative, "0", "-1"},
    {IMAGE "[convolutional]\nfilters=6\nsize=1\n[vorn]\nclasses=1\n@\n", "[vorn]", "num", kPositive, "1", "0"},
    {kVorn, "[vorn]", "max", kNonNegative, "0", "-1"},
    {kVorn, "[vorn]", "show_details", kFlagged, "0", "2"},
    {kVorn, "[vorn]", "max_delta", kNonNegativeNumber, "0", "-1"},
    {kVorn, "[vorn]", "label_smooth_eps", kUnit, "1", "2"},
    {kVorn, "[vorn]", "scale_x_y", kNonNegativeNumber, "0", "-1.05"},
    {kVorn, "[vorn]", "objectness_smooth", kFlagged, "1", "2"},
    {kVorn, "[vorn]", "new_coords", kFlagged, "1", "2"},
    {kVorn, "[vorn]", "iou_normalizer", kNonNegativeNumber, "0", "-0.07"},
    {kVorn, "[vorn]", "obj_normalizer", kNonNegativeNumber, "0", "-1"},
    {kVorn, "[vorn]", "cls_normalizer", kNonNegativeNumber, "0", "-1"},
    {kVorn, "[vorn]", "delta_normalizer", kNonNegativeNumber, "0", "-1"},
    {kVorn, "[vorn]", "beta_nms", kNonNegativeNumber, "0", "-0.6"},
    {kVorn, "[vorn]", "jitter", kUnit, "1", "1e10"},
    {kVorn, "[vorn]", "resize", "a number from 0.25 to 4", "0.25", "1e-30"},
    {kVorn, "[vorn]", "focal_loss", kFlagged, "1", "2"},
    {kVorn, "[vorn]", "ignore_thresh", kUnit, "0", "1.7"},
    {kVorn, "[vorn]", "truth_thresh", kUnit, "1", "-1"},
    {kVorn, "[vorn]", "iou_thresh", kUnit, "0.213", "2"},
    {kVorn, "[vorn]", "random", kNonNegativeNumber, "0", "-1"},
    {kVorn, "[vorn]", "track_history_size", kPositive, "1", "0"},
    {kVorn, "[vorn]", "sim_thresh", kUnit, "1", "1.2"},
    {kVorn, "[vorn]", "dets_for_track", kNonNegative, "0", "-1"},
    {kVorn, "[vorn]", "dets_for_show", kNonNegative, "0", "-1"},
    {kVorn, "[vorn]", "track_ciou_norm", kNonNegativeNumber, "0", "-0.01"},
    {kVorn, "[vorn]", "embedding_layer", kInt, "999999", "2147483648"},
    // [Gaussian_vorn]
    {IMAGE "[convolutional]\nfilters=30\nsize=1\n[Gaussian_vorn]\nnum=3\n@\n", "[Gaussian_vorn]", "classes", kPositive,
     "1", "0"},
    {IMAGE "[convolutional]\nfilters=10\nsize=1\n[Gaussian_vorn]\nclasses=1\n@\n", "[Gaussian_vorn]", "num", kPositive,
     "1", "0"},
    {kGaussian, "[Gaussian_vorn]", "max", kNonNegative, "0", "-1"},
    {kGaussian, "[Gaussian_vorn]", "max_delta", kNonNegativeNumber, "0", "-1"},
    {kGaussian, "[Gaussian_vorn]", "label_smooth_eps", kUnit, "0", "1.5"},
    {kGaussian, "[Gaussian_vorn]", "scale_x_y", kNonNegativeNumber, "2", "-1"},
    {kGaussian, "[Gaussian_vorn]", "objectness_smooth", kFlagged, "1", "2"},
    {kGaussian, "[Gaussian_vorn]", "uc_normalizer", kNonNegativeNumber, "0", "-1"},
    {kGaussian, "[Gaussian_vorn]", "iou_normalizer", kNonNegativeNumber, "0", "-1"},
    {kGaussian, "[Gaussian_vorn]", "obj_normalizer", kNonNegativeNumber, "0", "-1"},
    {kGaussian, "[Gaussian_vorn]", "cls_normalizer", kNonNegativeNumber, "0", "-1"},
    {kGaussian, "[Gaussian_vorn]", "delta_normalizer", kNonNegativeNumber, "0", "-1"},
    {kGaussian, "[Gaussian_vorn]", "beta_nms", kNonNegativeNumber, "0", "-1"},
    {kGaussian, "[Gaussian_vorn]", "jitter", kUnit, "0", "-0.1"},
    {kGaussian, "[Gaussian_vorn]", "resize", "a number from 0.25 to 4", "4", "4.5"},
    {kGaussian, "[Gaussian_vorn]", "ignore_thresh", kUnit, "1", "-1"},
    {kGaussian, "[Gaussian_vorn]", "truth_thresh", kUnit, "0", "2"},
    {kGaussian, "[Gaussian_vorn]", "iou_thresh", kUnit, "1", "2"},
    {kGaussian, "[Gaussian_vorn]", "random", kNonNegativeNumber, "1.5", "-1"},
    // [region]
    {kRegion, "[region]", "coords", "an integer from 4 to 4", "4", "5"},
    {IMAGE "[convolutional]\nfilters=18\nsize=1\n[region]\nnum=3\n@\n", "[region]", "classes", kPositive, "1", "0"},
    {IMAGE "[convolutional]\nfilters=6\nsize=1\n[region]\nclasses=1\n@\n", "[region]", "num", kPositive, "1", "0"},
    {kRegion, "[region]", "max", kNonNegative, "0", "-1"},
    {kRegion, "[region]", "log", kFlagged, "1", "2"},
    {kRegion, "[region]", "sqrt", kFlagged, "1", "2"},
    {kRegion, "[region]", "softmax", kFlagged, "1", "2"},
    {kRegion, "[region]", "focal_loss", kFlagged, "1", "2"},
    {kRegion, "[region]", "jitter", kUnit, "1", "2"},
    {kRegion, "[region]", "resize", "a number from 0.25 to 4", "0.5", "0"},
    {kRegion, "[region]", "rescore", kFlagged, "1", "2"},
    {kRegion, "[region]", "thresh", kUnit, "0.6", "1.5"},
    {kRegion, "[region]", "classfix", "an integer from -1 to 2", "-1", "3"},
    {kRegion, "[region]", "absolute", kFlagged, "1", "2"},
    {kRegion, "[region]", "random", kNonNegativeNumber, "1", "-1"},
    {kRegion, "[region]", "coord_scale", kNonNegativeNumber, "0", "-1"},
    {kRegion, "[region]", "object_scale", kNonNegativeNumber, "5", "-5"},
    {kRegion, "[region]", "noobject_scale", kNonNegativeNumber, "0.5", "-1"},
    {kRegion, "[region]", "mask_scale", kNonNegativeNumber, "0", "-1"},
    {kRegion, "[region]", "class_scale", kNonNegativeNumber, "0", "-1"},
    {kRegion, "[region]", "bias_match", kFlagged, "1", "2"},
    // [detection]
    {IMAGE "[connected]\noutput=24\n[detection]\nside=2\nnum=1\nclasses=1\n@\n", "[detection]", "coords",
     "an integer from 4 to 4", "4", "1"},
    {IMAGE "[connected]\noutput=28\n[detection]\nside=2\nnum=1\ncoords=4\n@\n", "[detection]", "classes", kPositive,
     "2", "0"},
    {kDetection, "[detection]", "rescore", kFlagged, "1", "2"},
    {IMAGE "[connected]\noutput=24\n[detection]\nside=2\ncoords=4\nclasses=1\n@\n", "[detection]", "num", kPositive,
     "1", "0"},
    {IMAGE "[connected]\noutput=6\n[detection]\nnum=1\ncoords=4\nclasses=1\n@\n", "[detection]", "side", kPositive,
     "1", "0"},
    {kDetection, "[detection]", "softmax", kFlagged, "1", "2"},
    {kDetection, "[detection]", "sqrt", kFlagged, "1", "2"},
    {kDetection, "[detection]", "max", kNonNegative, "0", "-1"},
    {kDetection, "[detection]", "coord_scale", kNonNegativeNumber, "0", "-1"},
    {kDetection, "[detection]", "forced", kFlagged, "1", "2"},
    {kDetection, "[detection]", "object_scale", kNonNegativeNumber, "0", "-1"},
    {kDetection, "[detection]", "noobject_scale", kNonNegativeNumber, "0", "-1"},
    {kDetection, "[detection]", "class_scale", kNonNegativeNumber, "0", "-1"},
    {kDetection, "[detection]", "jitter", kUnit, "0", "2"},
    {kDetection, "[detection]", "resize", "a number from 0.25 to 4", "1", "5"},
    {kDetection, "[detection]", "random", kFlagged, "1", "2"},
    {kDetection, "[detection]", "reorg", kFlagged, "1", "2"},
    // [contrastive]
    {"[net]\nwidth=1\nheight=1\nchannels=6\nbatch=4\n[contrastive]\n@\n", "[contrastive]", "classes", kPositive, "1",
     "0"},
    {kContrastive, "[contrastive]", "vorn_layer", kInt, "0", "2147483648"},
    {kContrastive, "[contrastive]", "temperature", kPositiveNumber, "0.07", "-1"},
    {kContrastive, "[contrastive]", "cls_normalizer", kNonNegativeNumber, "0", "-1"},
    {kContrastive, "[contrastive]", "max_delta", kNonNegativeNumber, "0", "-1"},
    {kContrastive, "[contrastive]", "contrastive_neg_max", kNonNegative, "0", "-1"},
};

// The cfg of a row with one key line, and the line's number.
struct placed {
    std::string text;
    // Counted from 1, as the reader counts. When several lines are put in, it is the number of the
    // first.
    int line;
};

// The text must contain an "@"; the first one is replaced and a later one would stay in the cfg.
placed place(const char *cfg, const std::string &key_line) {
    std::string text(cfg);
    const std::size_t at = text.find('@');
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    text.replace(at, 1, key_line);
    return {text, line};
}

// Builds the cfg (quietly); the refusal's text, or "" when it builds.
std::string build(const std::string &path, const std::string &text) {
    // Overwrites the file that path names. The callers got that path by writing the same file name
    // once, so the two names must stay equal.
    qxtest::write_file("keys.cfg", text);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string refused;
    // Catching here, not in the tests, lets both captures end whether the build succeeds or is
    // refused. Googletest allows one capture per stream at a time, so one left open would stop the
    // next build.
    try {
        network net = parse_network_cfg_custom(path.c_str(), 2, 0);
        // Reached only when the whole cfg was built; a refusal leaves no network to free.
        free_network(net);
    } catch (const refusal &r) {
        // Copied into a string because the exception and its text are gone after the catch.
        refused = r.what();
    }
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    return refused;
}

std::string origin(const std::string &path, int line, const char *section, const char *key) {
    return "Config file error: " + path + ", line " + std::to_string(line) + ", " + section + " " + key + ": ";
}

// Tells real keys from integer ones by their description: "a number above 0" is real, "an integer
// of at least 0" is not.
bool is_real(const char *takes) { return std::string(takes).find("number") != std::string::npos; }

TEST(CfgKeyRanges, EveryKeyTakesItsRangeAndRefusesTheRestNamingFileLineAndKey) {
    // Must come before the first build, or a refusal would not reach build as an exception.
    throwing_fatal_hook hook;
    // Written empty just to learn the path; build fills the same file anew for each cfg.
    const std::string path = qxtest::write_file("keys.cfg", "");
    // Text after a number, a fraction for an integer, words, NaN: the rows take turns.
    const char *integer_slips[] = {"16x", "1.5", "abc", "0x10"};
    // A plain strtod would accept "nan" and "inf", and would read 1 from "1e" and stop there. The
    // refusals therefore show that the whole text must be used and the value must be finite.
    const char *real_slips[] = {"1e", "nan", "abc", "inf"};
    // Counts rows of both kinds together, so integer and real keys share one rotation.
    std::size_t turn = 0;
    // Each row goes through three builds, and a failed comparison does not stop the rows after it.
    for (const key_row &r : kRows) {
        SCOPED_TRACE(std::string(r.section) + " " + r.key);
        // Written without blanks around the equals sign; the out-of-range line below has them, so
        // both spellings are read.
        const placed edge = place(r.cfg, std::string(r.key) + "=" + r.edge);
        EXPECT_EQ(build(path, edge.text), "") << edge.text;
        // Both lists must hold four entries for the % 4. The first rows get: max_batches "16x",
        // batch "1.5", learning_rate "abc" and learning_rate_min "inf", the last two from the real
        // list.
        const char *text = (is_real(r.takes) ? real_slips : integer_slips)[turn++ % 4];
        const placed bad = place(r.cfg, std::string(r.key) + "=" + text);
        // The whole message is compared, so the line number, the section, the quoted text and the
        // description must all be right.
        EXPECT_EQ(build(path, bad.text), origin(path, bad.line, r.section, r.key) + "'" + text + "' is not " + r.takes);
        const placed out = place(r.cfg, std::string(r.key) + " = " + r.out_of_range);
        // Compares addresses, not text. A key that takes any finite number has no range of its
        // own, so the message gives the limit of a float instead; 1e39 is past it.
        const std::string why = r.takes == kFinite
                                    ? std::string("a float holds numbers of size up to 3.40282e+38")
                                    : std::string("it must be ") + r.takes;
        EXPECT_EQ(build(path, out.text),
                  origin(path, out.line, r.section, r.key) + "'" + r.out_of_range + "' is out of range: " + why);
    }
}

// Comma lists: every entry is read whole and in range, the refusal naming the entry.
TEST(CfgKeyRanges, EveryEntryOfAListIsANumberInRange) {
    // Needed by the rows that expect a refusal; those that build are not affected by it.
    throwing_fatal_hook hook;
    const std::string path = qxtest::write_file("keys.cfg", "");
    const char *steps = "[net]\nwidth=8\nheight=8\nchannels=3\npolicy=steps\n@\n[connected]\noutput=2\n";
    // A mask picks some of the 3 anchors, so its entries run from 0 to 2. Two picked anchors need
    // 2 * (4 + 1 + 1) = 12 filters, not the 18 that all three would.
    const char *vorn_mask = IMAGE "[convolutional]\nfilters=12\nsize=1\n[vorn]\nnum=3\nclasses=1\n@\n";
    // The same with 8 box values: 2 * (8 + 1 + 1) = 20 filters.
    const char *gaussian_mask = IMAGE "[convolutional]\nfilters=20\nsize=1\n[Gaussian_vorn]\nnum=3\nclasses=1\n@\n";
    // Two classes, so that the list needs two counters; the filters become 3 * (4 + 1 + 2) = 21. A
    // list with one value is refused for its length, not for an entry.
    const char *counters = IMAGE "[convolutional]\nfilters=21\nsize=1\n[vorn]\nnum=3\nclasses=2\n@\n";
    // The convolution has 3 filters, as many as the image has channels. from=-1 names that
    // convolution.
    const char *shortcut = IMAGE "[convolutional]\nfilters=3\nsize=1\n[shortcut]\n@\n";
    // from=-1 again names the convolution before the section. The refused 4294967295 is 2^32 - 1,
    // which would turn into -1 if it were cut to 32 bits.
    const char *sam = IMAGE "[convolutional]\nfilters=3\nsize=1\n[sam]\n@\n";
    // Entries are counted from 1, and an empty one counts: "100,,200" has three, the second being
    // ''. A comment after the last entry is allowed, as the first mask row shows.
    const struct {
        // refused is the message after the part that origin builds, and null means that the cfg
        // must build. In the row with "5O" the last character is the letter O, not a zero.
        const char *cfg, *section, *line, *refused;
    } rows[] = {
        {steps, "[net]", "steps=100,200\nscales=.1,.1", nullptr},
        {steps, "[net]", "steps=100,2x0\nscales=.1,.1", "entry 2 of 2: '2x0' is not an integer of at least 0"},
        {steps, "[net]", "steps=100,-1\nscales=.1,.1", "entry 2 of 2: '-1' is out of range: it must be an integer "
                                                       "of at least 0"},
        {steps, "[net]", "steps=100,,200\nscales=.1,.1", "entry 2 of 3: '' is not an integer of at least 0"},
        {steps, "[net]", "scales=.1,abc\nsteps=100,200", "entry 2 of 2: 'abc' is not a number of at least 0"},
        {steps, "[net]", "seq_scales=1,-2\nsteps=100,200\nscales=.1,.1",
         "entry 2 of 2: '-2' is out of range: it must be a number of at least 0"},
        {vorn_mask, "[vorn]", "mask=0,2#a comment", nullptr},
        {vorn_mask, "[vorn]", "mask=0,3", "entry 2 of 2: '3' is out of range: it must be an integer from 0 to 2"},
        {vorn_mask, "[vorn]", "mask=0,1.0", "entry 2 of 2: '1.0' is not an integer from 0 to 2"},
        {gaussian_mask, "[Gaussian_vorn]", "mask=-1,0", "entry 1 of 2: '-1' is out of range: it must be an integer "
                                                         "from 0 to 2"},
        {counters, "[vorn]", "counters_per_class=100,50", nullptr},
        {counters, "[vorn]", "counters_per_class=100,5O", "entry 2 of 2: '5O' is not an integer"},
        {counters, "[vorn]", "counters_per_class=100", "1 values for 2 classes"},
        {kVorn, "[vorn]", "anchors=10,13,16,30,33,23", nullptr},
        {kVorn, "[vorn]", "anchors=10,13,16,30,33,2e", "entry 6 of 6: '2e' is not a number above 0"},
        {kVorn, "[vorn]", "anchors=10,13,16,30,33,0", "entry 6 of 6: '0' is out of range: it must be a number above 0"},
        {kRoute, "[route]", "layers=-1,0", nullptr},
        {IMAGE "[convolutional]\nfilters=2\nsize=1\n[route]\n@\n", "[route]", "layers=-1,zero",
         "entry 2 of 2: 'zero' is not an integer"},
        {shortcut, "[shortcut]", "from=-1", nullptr},
        {shortcut, "[shortcut]", "from=-1x", "entry 1 of 1: '-1x' is not an integer"},
        {sam, "[sam]", "from=-1", nullptr},
        {sam, "[sam]", "from=4294967295", "entry 1 of 1: '4294967295' is out of range: it must be an integer"},
    };
    for (const auto &r : rows) {
        // The list's key is the first of the lines written.
        const std::string line(r.line);
        // Everything before the first equals sign: "steps=100,2x0", followed by a scales line,
        // gives "steps". The list under test must therefore come first in the row, which is why
        // one row puts scales before steps.
        const std::string key = line.substr(0, line.find('='));
        // The line number is that of the first line put in, so it belongs to the same key.
        const placed p = place(r.cfg, line);
        const std::string got = build(path, p.text);
        if (!r.refused) {
            EXPECT_EQ(got, "") << p.text;
            // Skips the comparison below, where a null refused must not be appended to a string.
            continue;
        }
        EXPECT_EQ(got, origin(path, p.line, r.section, key.c_str()) + r.refused) << p.text;
    }
}

// What a user trial wrote, each once built into a network that trained on 0, read 16 for "16x", or ran into an
// overflow or undefined conversion: each is now refused with its file, line and key.
TEST(CfgKeyRanges, TrialSlipsAreRefusedNamingTheKey) {
    // The rows here are refused by several parts of the builder, and all of them arrive through
    // this one hook.
    throwing_fatal_hook hook;
    const std::string path = qxtest::write_file("keys.cfg", "");
    // Leaves the stride open, unlike kReorg3d. 46341 is the first integer whose square,
    // 2147488281, exceeds the largest int, 2147483647. The square of that largest int,
    // 4611686014132420609, still fits in 64 bits, so the messages can print the true products.
    const char *reorg3d = IMAGE "[convolutional]\nfilters=4\nsize=1\n[reorg3d]\n@\n";
    // With size 2 the 16 x 16 input is padded by one, to 17 each way, so 18 is the smallest stride
    // larger than the padded input.
    const char *pooled16 = "[net]\nwidth=16\nheight=16\nchannels=3\n[maxpool]\nsize=2\n@\n";
    const struct {
        // refused comes in two forms: starting with "line " for a key refused on its own, or with
        // the section for values that do not fit together. The check after the build chooses its
        // comparison by that start.
        const char *cfg, *line, *refused;
    } rows[] = {
        {kNet, "learning_rate=abc", "line 5, [net] learning_rate: 'abc' is not a number of at least 0"},
        {IMAGE "[convolutional]\nsize=1\n@\n", "filters=16x",
         "line 8, [convolutional] filters: '16x' is not an integer of at least 1"},
        {kNetFirst, "width=abc", "line 2, [net] width: 'abc' is not an integer of at least 0"},
        // Augmentation values whose draws became NaN, cast to int in the rotation, or endless.
        {kNet, "angle=nan", "line 5, [net] angle: 'nan' is not a number from -360 to 360"},
        {kNet, "angle=inf", "line 5, [net] angle: 'inf' is not a number from -360 to 360"},
        {kNet, "angle=1e30", "line 5, [net] angle: '1e30' is out of range: it must be a number from -360 to 360"},
        {kNet, "aspect=nan", "line 5, [net] aspect: 'nan' is not a number from 0.01 to 100"},
        {kNet, "aspect=-inf", "line 5, [net] aspect: '-inf' is not a number from 0.01 to 100"},
        {kNet, "aspect=1e30", "line 5, [net] aspect: '1e30' is out of range: it must be a number from 0.01 to 100"},
        // Sizes whose default padding or square overflowed before their own checks.
        {IMAGE "[maxpool]\n@\n", "size=-2147483648",
         "line 7, [maxpool] size: '-2147483648' is out of range: it must be an integer of at least 1"},
        {IMAGE "[local_avgpool]\n@\n", "size=-2147483648",
         "line 7, [local_avgpool] size: '-2147483648' is out of range: it must be an integer of at least 1"},
        // The stride's square is counted wide: the reorg refuses a stride that does not suit its input.
        {reorg3d, "stride=46341", "[reorg3d] stride = 46341 must divide the input width and height, got 8 x 8"},
        {reorg3d, "stride=46341\nreverse=1",
         "[reorg3d] stride = 46341 needs a channel count that is a multiple of 2147488281, got 4"},
        {reorg3d, "stride=2147483647\nreverse=1",
         "[reorg3d] stride = 2147483647 needs a channel count that is a multiple of 4611686014132420609, got 4"},
        // A stride past the padded input: one output at the cost of a scratch row as long as the stride.
        {pooled16, "stride_x=20000000", "[maxpool] stride_x = 20000000 is larger than the padded input, 17 wide"},
        {pooled16, "stride_y=100000000", "[maxpool] stride_y = 100000000 is larger than the padded input, 17 high"},
        {pooled16, "stride=18", "[maxpool] stride = 18 is larger than the padded input, 17 wide"},
        {"[net]\nwidth=16\nheight=16\nchannels=3\n[local_avgpool]\nsize=2\n@\n", "stride_x=18",
         "[local_avgpool] stride_x = 18 is larger than the padded input, 17 wide"},
        // Anchors missing at the end stayed at their defaults: boxes of a pixel or two at full confidence.
        {kVorn, "anchors=10,13,16,30", "line 12, [vorn] anchors: 4 values for num = 3 anchors, which need 6 (a width "
                                       "and a height each)"},
        {kGaussian, "anchors=10,13", "line 12, [Gaussian_vorn] anchors: 2 values for num = 3 anchors, which need 6 "
                                     "(a width and a height each)"},
        {kRegion, "anchors=1,1,2,2,3", "line 12, [region] anchors: 5 values for num = 3 anchors, which need 6 (a "
                                       "width and a height each)"},
    };
    for (const auto &r : rows) {
        // Some rows put in two lines, such as a stride and reverse=1. The line number is not used
        // here, since the expected texts spell it out.
        const placed p = place(r.cfg, r.line);
        // Messages of the first form are compared whole, with the file prefix added. The others
        // are compared only at the end, so what stands before the section is left open.
        const std::string got = build(path, p.text);
        // A key's own refusal names the file and line; a refusal of what the keys make together, the section.
        if (std::string(r.refused).starts_with("line "))
            EXPECT_EQ(got, "Config file error: " + path + ", " + r.refused) << r.line;
        else
            EXPECT_THAT(got, testing::EndsWith(r.refused)) << r.line;
    }
    // Sizes whose product leaves the int range: the keys are named, not an overflowed product.
    EXPECT_EQ(build(path, "[net]\nwidth=2000000000\nheight=2000000000\nchannels=3\n[connected]\noutput=1\n"),
              "Config file error: " + path + ", [net] width = 2000000000, height = 2000000000, channels = 3: more "
              "than 2147483647 input values per image");
}

}  // namespace qxt_network_test_cfg_key_ranges
}  // namespace
