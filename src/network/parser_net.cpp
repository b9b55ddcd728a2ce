// The [net] section: network-wide options, batching and the learning-rate policy.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/option_list.h"
#include "core/utils.h"
#include "image/augmentation_ranges.h"
#include "network/parser.h"

// Fills a network from the options of its [net] section. parse_net_options does the work, giving
// the option readers a default and usually a range for each key, and storing most results straight
// into the network. Order matters: some values read early serve as defaults or inputs for later
// ones, such as max_batches, the batch split and the input width. The learning-rate policy is
// resolved near the end by name, and it decides which further rate keys are read. The caller must
// supply a network whose seen, current_iteration and rejection-statistics pointers already point
// at storage, because they are zeroed through here.
learning_rate_policy get_policy(const char *name) {
    static const struct {
        const char *name;
        learning_rate_policy policy;
    } kPolicies[] = {{"random", POLICY_RANDOM}, {"poly", POLICY_POLY},       {"constant", POLICY_CONSTANT},
                     {"step", POLICY_STEP},     {"exp", POLICY_EXP},         {"sigmoid", POLICY_SIGMOID},
                     {"steps", POLICY_STEPS},   {"sgdr", POLICY_SGDR}};
    // The match is exact and case-sensitive, so "Steps" does not find "steps" and ends in the
    // fallback below.
    for (const auto &p : kPolicies)
        if (std::strcmp(name, p.name) == 0) return p.policy;
    // An unknown name is reported but does not stop the load. The caller then takes the constant
    // branch, so keys such as steps or gamma are not read for it.
    std::fprintf(stderr, "Couldn't find policy %s, going with constant\n", name);
    return POLICY_CONSTANT;
}

namespace {

// The byte count of workspace_size_limit_MB must fit 64 bits.
constexpr real_range kWorkspaceMegabytes{0, 17592186044415.0};
// The Adam moments' decay: at 1 the bias correction divides by 0.
constexpr real_range kMomentDecay{0, 1, false, true};

// The classification crop's side is drawn between min_crop and max_crop and the picture is scaled by it: a side
// below 1 scales it to nothing (NaN sizes further on). Checked when a key is given: without them a network of
// width 0 (read by its inputs) gets sides of 0 that nothing crops with.
void require_crop_range(list *options, const network *net) {
    if (!option_find(options, "min_crop") && !option_find(options, "max_crop")) return;
    if (net->min_crop < 1) config_error("[net] min_crop = %d: a crop side must be at least 1", net->min_crop);
    if (net->max_crop < 1) config_error("[net] max_crop = %d: a crop side must be at least 1", net->max_crop);
    // Equal bounds pass and leave a single crop side. The comparison also covers defaults: with
    // width = 416 and just min_crop = 900 given, max_crop is 832 and the cfg is refused.
    if (net->min_crop > net->max_crop)
        config_error("[net] min_crop = %d is more than max_crop = %d", net->min_crop, net->max_crop);
}

// Reads the lists into vectors first, brings the factor lists to the length of steps, then copies
// all three into arrays held by the network. When steps is absent, nothing is allocated and
// num_steps is left as it was.
void parse_step_lists(list *options, network *net, learning_rate_policy policy) {
    std::vector<int> steps;
    std::vector<float> scales, seq_scales;
    const bool have_steps = option_find_int_list(options, "steps", kNonNegativeInt, &steps);
    const bool have_scales = option_find_float_list(options, "scales", kNonNegativeReal, &scales);
    // Whether seq_scales was given is not checked, because a missing list becomes all ones in the
    // resize below.
    option_find_float_list(options, "seq_scales", kNonNegativeReal, &seq_scales);
    // The sgdr policy comes through here too and may omit both lists; steps cannot work without
    // them.
    if (policy == POLICY_STEPS && (!have_steps || !have_scales))
        QX_FATAL("STEPS policy must have steps and scales in cfg file");
    if (!have_steps) return;
    // Factors missing at the end of scales or seq_scales are 1; factors past the steps are not used.
    const std::size_t n = steps.size();
    // Resizing both pads and cuts: with three steps, scales of .1,.1 become .1,.1,1, and a fourth
    // factor is dropped. The copies below rely on both lists holding at least n entries.
    scales.resize(n, 1.0f);
    seq_scales.resize(n, 1.0f);
    net->steps = xcalloc_t(int, n);
    net->scales = xcalloc_t(float, n);
    net->seq_scales = xcalloc_t(float, n);
    std::copy(steps.begin(), steps.end(), net->steps);
    std::copy(scales.begin(), scales.begin() + static_cast<std::ptrdiff_t>(n), net->scales);
    std::copy(seq_scales.begin(), seq_scales.begin() + static_cast<std::ptrdiff_t>(n), net->seq_scales);
    // One count serves steps, scales and seq_scales, so the three arrays must keep the same
    // length.
    net->num_steps = static_cast<int>(n);
}

// The input size: each side read whole, their product counted wide so that no overflowed product is reported.
void read_input_size(list *options, network *net) {
    // Sides default to 0 so that a cfg for non-image data can leave them out and give inputs
    // instead.
    net->h = option_find_int_quiet(options, "height", 0, kNonNegativeInt);
    net->w = option_find_int_quiet(options, "width", 0, kNonNegativeInt);
    net->c = option_find_int_quiet(options, "channels", 0, kNonNegativeInt);
    const long long image_values = count_product({net->h, net->w, net->c});
    // This must come before the narrowing cast below. For example, 50000 x 50000 x 3 is
    // 7,500,000,000, which is above 2,147,483,647 and would not survive as an int.
    if (image_values > INT_MAX)
        config_error("%s width = %d, height = %d, channels = %d: more than %d input values per image",
                     option_list_origin(options, "[net]").c_str(), net->w, net->h, net->c, INT_MAX);
    // An explicit inputs key wins over the product of the sides, and the two are not compared.
    net->inputs = option_find_int_quiet(options, "inputs", static_cast<int>(image_values), kNonNegativeInt);
}
}  // namespace

void parse_net_options(list *options, network *net) {
    // Read ahead of sgdr_cycle, which takes this value as its default.
    net->max_batches = option_find_int(options, "max_batches", 0, kNonNegativeInt);
    int batch = option_find_int(options, "batch", 1, kNonNegativeInt);
    net->learning_rate = option_find_float(options, "learning_rate", .001f, kNonNegativeReal);
    net->learning_rate_min = option_find_float_quiet(options, "learning_rate_min", .00001f, kNonNegativeReal);
    // A policy's values of 0 still load (for inference); training refuses them before its first update.
    net->sgdr_cycle = option_find_int_quiet(options, "sgdr_cycle", net->max_batches, kNonNegativeInt);
    net->sgdr_mult = option_find_int_quiet(options, "sgdr_mult", 2, kNonNegativeInt);
    net->momentum = option_find_float(options, "momentum", .9f, kNonNegativeReal);
    net->decay = option_find_float(options, "decay", .0001f, kNonNegativeReal);
    int subdivisions = option_find_int(options, "subdivisions", 1, kPositiveInt);
    net->time_steps = option_find_int_quiet(options, "time_steps", 1, kNonNegativeInt);
    net->track = option_find_int_quiet(options, "track", 0, kFlag);
    net->augment_speed = option_find_int_quiet(options, "augment_speed", 2, kPositiveInt);
    int sequential = option_find_int_quiet(options, "sequential_subdivisions", subdivisions, kPositiveInt);
    // A larger request is capped at subdivisions, which is also the default when the key is
    // missing.
    if (sequential > subdivisions) sequential = subdivisions;
    net->initial_sequential_subdivisions = net->sequential_subdivisions = sequential;
    net->try_fix_nan = option_find_int_quiet(options, "try_fix_nan", 0, kFlag);
    // Integer division gives the images per subdivision: batch = 64 with subdivisions = 16 stores
    // 4. From here on net->batch no longer holds the cfg's batch value.
    net->batch = batch / subdivisions;
    // Kept before time_steps is multiplied in, for the contrastive check further down. With 1
    // image per subdivision and time_steps = 4, net->batch becomes 4 but this stays 1, and
    // contrastive training is refused.
    int mini_batch = net->batch;
    // Multiplied in 64 bits so the limit check sees the true product before it is cast back to
    // int.
    const long long steps_batch = static_cast<long long>(net->batch) * net->time_steps;
    if (steps_batch > INT_MAX)
        config_error("[net] batch / subdivisions = %d times time_steps = %d is more than %d", net->batch,
                     net->time_steps, INT_MAX);
    net->batch = static_cast<int>(steps_batch);
    // save_weights_upto multiplies the iteration by net->batch and this value to get the seen
    // count it stores, so the two fields must stay consistent.
    net->subdivisions = subdivisions;

    net->weights_reject_freq = option_find_int_quiet(options, "weights_reject_freq", 0, kNonNegativeInt);
    net->equidistant_point = option_find_int_quiet(options, "equidistant_point", 0, kNonNegativeInt);
    net->badlabels_rejection_percentage =
        option_find_float_quiet(options, "badlabels_rejection_percentage", 0, real_range{0, 100});
    net->num_sigmas_reject_badlabels =
        option_find_float_quiet(options, "num_sigmas_reject_badlabels", 0, kNonNegativeReal);
    net->ema_alpha = option_find_float_quiet(options, "ema_alpha", 0, kUnitReal);
    *net->badlabels_reject_threshold = 0;
    *net->delta_rolling_max = 0;
    *net->delta_rolling_avg = 0;
    *net->delta_rolling_std = 0;
    *net->seen = 0;
    *net->current_iteration = 0;
    net->use_cuda_graph = option_find_int_quiet(options, "use_cuda_graph", 0, kFlag);
    net->loss_scale = option_find_float_quiet(options, "loss_scale", 1, kPositiveReal);
    net->dynamic_minibatch = option_find_int_quiet(options, "dynamic_minibatch", 0, kFlag);
    net->optimized_memory = option_find_int_quiet(options, "optimized_memory", 0, integer_range{0, 3});
    const float workspace_mb = option_find_float_quiet(options, "workspace_size_limit_MB", 1024, kWorkspaceMegabytes);
    // Converts megabytes to bytes: the default 1024 becomes 1,073,741,824.
    net->workspace_size_limit = static_cast<size_t>(static_cast<double>(workspace_mb) * 1024 * 1024);

    net->adam = option_find_int_quiet(options, "adam", 0, kFlag);
    // Without adam the B1, B2 and eps keys are not read, and those fields keep what they held
    // before.
    if (net->adam) {
        net->B1 = option_find_float(options, "B1", .9f, kMomentDecay);
        net->B2 = option_find_float(options, "B2", .999f, kMomentDecay);
        net->eps = option_find_float(options, "eps", .000001f, kPositiveReal);
    }

    // Must run before the crop keys, whose defaults come from the width: 416 gives max_crop = 832
    // and min_crop = 416.
    read_input_size(options, net);
    // Twice a width near the int range does not fit an int: the default stops at the largest int.
    net->max_crop = option_find_int_quiet(options, "max_crop", static_cast<int>(std::min<long long>(2LL * net->w, INT_MAX)),
                                          kPositiveInt);
    net->min_crop = option_find_int_quiet(options, "min_crop", net->w, kPositiveInt);
    // Runs once both bounds are stored, since it compares the final values, whether given or
    // defaulted.
    require_crop_range(options, net);
    net->flip = option_find_int_quiet(options, "flip", 1, kFlag);
    net->blur = option_find_int_quiet(options, "blur", 0, kNonNegativeInt);
    net->gaussian_noise = option_find_int_quiet(options, "gaussian_noise", 0, kNonNegativeInt);
    net->mixup = option_find_int_quiet(options, "mixup", 0, integer_range{0, 4});
    int cutmix = option_find_int_quiet(options, "cutmix", 0, kFlag);
    int mosaic = option_find_int_quiet(options, "mosaic", 0, kFlag);
    // The cutmix and mosaic flags override the mixup key: both give 4, cutmix alone 2, mosaic
    // alone 3. So mixup = 1 with mosaic = 1 ends as 3, and the key's own value survives just when
    // both flags are 0.
    if (mosaic && cutmix) net->mixup = 4;
    else if (cutmix) net->mixup = 2;
    else if (mosaic) net->mixup = 3;
    net->letter_box = option_find_int_quiet(options, "letter_box", 0, kFlag);
    net->mosaic_bound = option_find_int_quiet(options, "mosaic_bound", 0, kFlag);
    net->contrastive = option_find_int_quiet(options, "contrastive", 0, kFlag);
    net->contrastive_jit_flip = option_find_int_quiet(options, "contrastive_jit_flip", 0, kFlag);
    net->contrastive_color = option_find_int_quiet(options, "contrastive_color", 0, kFlag);
    net->unsupervised = option_find_int_quiet(options, "unsupervised", 0, kFlag);
    if (net->contrastive && mini_batch < 2) {
        std::printf(" Error: mini_batch size (batch/subdivisions) should be higher than 1 for Contrastive loss \n");
        // A refused configuration is a failure: exit status 1 like every other configuration error.
        fatal_exit("Error: mini_batch size (batch/subdivisions) should be higher than 1 for Contrastive loss");
    }
    net->label_smooth_eps = option_find_float_quiet(options, "label_smooth_eps", 0.0f, kUnitReal);
    net->resize_step = option_find_float_as_int_quiet(options, "resize_step", 32, kPositiveInt);
    net->attention = option_find_int_quiet(options, "attention", 0, kFlag);
    net->adversarial_lr = option_find_float_quiet(options, "adversarial_lr", 0, kNonNegativeReal);
    net->max_chart_loss = option_find_float_quiet(options, "max_chart_loss", 20.0f, kPositiveReal);

    net->angle = option_find_float_quiet(options, "angle", 0, augmentation_range::angle);
    net->aspect = option_find_float_quiet(options, "aspect", 1, augmentation_range::aspect);
    net->saturation = option_find_float_quiet(options, "saturation", 1, augmentation_range::saturation);
    net->exposure = option_find_float_quiet(options, "exposure", 1, augmentation_range::exposure);
    net->hue = option_find_float_quiet(options, "hue", 0, augmentation_range::hue);
    net->power = option_find_float_quiet(options, "power", 4, kNonNegativeReal);

    // Either a nonzero inputs or three nonzero sides is enough: inputs = 784 with no sides passes,
    // while a missing width with no inputs key makes the product 0 and stops here.
    if (!net->inputs && !(net->h && net->w && net->c)) QX_FATAL("No input parameters supplied");

    // A missing key yields a known name, so get_policy prints its notice for unrecognised names,
    // not for absent ones.
    const char *policy_name = option_find_str(options, "policy", "constant");
    learning_rate_policy policy = get_policy(policy_name);
    net->policy = policy;
    // Read outside the switch, so burn_in applies to the stored settings whatever the policy is.
    net->burn_in = option_find_int_quiet(options, "burn_in", 0, kNonNegativeInt);
    if (net->gpu_index < 0) std::fprintf(stderr, " GPU isn't used \n");

    // Whether the policy can give a rate (poly needs max_batches, for instance) matters only for training, which
    // checks it before its first update; a training cfg must still load for inference.
    switch (policy) {
    case POLICY_STEP:
        // These are the singular keys step and scale, a single value each, separate from the steps
        // and scales lists.
        net->step = option_find_int(options, "step", 1, kNonNegativeInt);
        net->scale = option_find_float(options, "scale", 1, kNonNegativeReal);
        break;
    case POLICY_STEPS:
    case POLICY_SGDR:
        // The policy is passed along because the lists are mandatory for steps and optional for
        // sgdr.
        parse_step_lists(options, net, policy);
        break;
    case POLICY_EXP:
        net->gamma = option_find_float(options, "gamma", 1, kNonNegativeReal);
        break;
    case POLICY_SIGMOID:
        // Unlike the exp case, no non-negative range is passed for gamma here.
        net->gamma = option_find_float(options, "gamma", 1);
        net->step = option_find_int(options, "step", 1, kNonNegativeInt);
        break;
    // These policies have no keys of their own to read here; max_batches and power were already
    // read above regardless of policy.
    case POLICY_POLY:
    case POLICY_CONSTANT:
    case POLICY_RANDOM:
        break;
    }
}
