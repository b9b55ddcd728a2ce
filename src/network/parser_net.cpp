// The [net] section: network-wide options, batching and the learning-rate policy.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/option_list.h"
#include "network/parser.h"
#include "core/utils.h"

learning_rate_policy get_policy(const char *name) {
    static const struct {
        const char *name;
        learning_rate_policy policy;
    } kPolicies[] = {{"random", POLICY_RANDOM}, {"poly", POLICY_POLY},       {"constant", POLICY_CONSTANT},
                     {"step", POLICY_STEP},     {"exp", POLICY_EXP},         {"sigmoid", POLICY_SIGMOID},
                     {"steps", POLICY_STEPS},   {"sgdr", POLICY_SGDR}};
    for (const auto &p : kPolicies)
        if (std::strcmp(name, p.name) == 0) return p.policy;
    std::fprintf(stderr, "Couldn't find policy %s, going with constant\n", name);
    return POLICY_CONSTANT;
}

namespace {
// The largest saturation and exposure factor: the colour jitter scales by up to this (or its inverse).
constexpr float kMaxColourScale = 100;

// Entries of a comma list, up to the first "#" (a comment after the list is not counted).
int count_list_entries(const char *text) {
    int n = 1;
    for (const char *p = text; *p && *p != '#'; ++p)
        if (*p == ',') ++n;
    return n;
}

// The next comma-separated number's position: past the next comma, or null when there is none.
const char *next_entry(const char *p) {
    if (!p) return nullptr;
    const char *comma = std::strchr(p, ',');
    return comma ? comma + 1 : nullptr;
}

void require_not_negative(const char *key, int value) {
    if (value < 0) config_error("[net] %s = %d: it must not be negative", key, value);
}

// The classification crop's side is drawn between min_crop and max_crop and the picture is scaled by it: a side
// below 1 scales it to nothing (NaN sizes further on). Checked when a key is given: without them a network of
// width 0 (read by its inputs) gets sides of 0 that nothing crops with.
void require_crop_range(list *options, const network *net) {
    if (!option_find(options, "min_crop") && !option_find(options, "max_crop")) return;
    if (net->min_crop < 1) config_error("[net] min_crop = %d: a crop side must be at least 1", net->min_crop);
    if (net->max_crop < 1) config_error("[net] max_crop = %d: a crop side must be at least 1", net->max_crop);
    if (net->min_crop > net->max_crop)
        config_error("[net] min_crop = %d is more than max_crop = %d", net->min_crop, net->max_crop);
}

void parse_step_lists(list *options, network *net, learning_rate_policy policy) {
    const char *steps_text = option_find(options, "steps");
    const char *scales_text = option_find(options, "scales");
    const char *seq_scales_text = option_find(options, "seq_scales");
    if (policy == POLICY_STEPS && (!steps_text || !scales_text))
        QX_FATAL("STEPS policy must have steps and scales in cfg file");
    if (!steps_text) return;
    int n = count_list_entries(steps_text);
    int *steps = xcalloc_t(int, n);
    float *scales = xcalloc_t(float, n);
    float *seq_scales = xcalloc_t(float, n);
    const char *step_at = steps_text;
    const char *scale_at = scales_text;
    const char *seq_at = seq_scales_text;
    for (int i = 0; i < n; ++i) {
        steps[i] = step_at ? option_value_to_int("steps", step_at) : 0;
        scales[i] = scale_at ? static_cast<float>(std::atof(scale_at)) : 1.0f;
        seq_scales[i] = seq_at ? static_cast<float>(std::atof(seq_at)) : 1.0f;
        step_at = next_entry(step_at);
        scale_at = next_entry(scale_at);
        seq_at = next_entry(seq_at);
    }
    net->steps = steps;
    net->scales = scales;
    net->seq_scales = seq_scales;
    net->num_steps = n;
}
}  // namespace

void parse_net_options(list *options, network *net) {
    net->max_batches = option_find_int(options, "max_batches", 0);
    int batch = option_find_int(options, "batch", 1);
    net->learning_rate = option_find_float(options, "learning_rate", .001f);
    net->learning_rate_min = option_find_float_quiet(options, "learning_rate_min", .00001f);
    net->sgdr_cycle = option_find_int_quiet(options, "sgdr_cycle", net->max_batches);
    net->sgdr_mult = option_find_int_quiet(options, "sgdr_mult", 2);
    net->momentum = option_find_float(options, "momentum", .9f);
    net->decay = option_find_float(options, "decay", .0001f);
    int subdivisions = option_find_int(options, "subdivisions", 1);
    if (subdivisions < 1) config_error("[net] subdivisions = %d: it must be 1 or more", subdivisions);
    net->time_steps = option_find_int_quiet(options, "time_steps", 1);
    net->track = option_find_int_quiet(options, "track", 0);
    net->augment_speed = option_find_int_quiet(options, "augment_speed", 2);
    int sequential = option_find_int_quiet(options, "sequential_subdivisions", subdivisions);
    if (sequential > subdivisions) sequential = subdivisions;
    net->initial_sequential_subdivisions = net->sequential_subdivisions = sequential;
    net->try_fix_nan = option_find_int_quiet(options, "try_fix_nan", 0);
    if (batch < 0) config_error("[net] batch = %d: it must not be negative", batch);
    if (net->time_steps < 0) config_error("[net] time_steps = %d: it must not be negative", net->time_steps);
    net->batch = batch / subdivisions;
    int mini_batch = net->batch;
    const long long steps_batch = static_cast<long long>(net->batch) * net->time_steps;
    if (steps_batch > INT_MAX)
        config_error("[net] batch / subdivisions = %d times time_steps = %d is more than %d", net->batch,
                     net->time_steps, INT_MAX);
    net->batch = static_cast<int>(steps_batch);
    net->subdivisions = subdivisions;

    net->weights_reject_freq = option_find_int_quiet(options, "weights_reject_freq", 0);
    net->equidistant_point = option_find_int_quiet(options, "equidistant_point", 0);
    net->badlabels_rejection_percentage = option_find_float_quiet(options, "badlabels_rejection_percentage", 0);
    net->num_sigmas_reject_badlabels = option_find_float_quiet(options, "num_sigmas_reject_badlabels", 0);
    net->ema_alpha = option_find_float_quiet(options, "ema_alpha", 0);
    *net->badlabels_reject_threshold = 0;
    *net->delta_rolling_max = 0;
    *net->delta_rolling_avg = 0;
    *net->delta_rolling_std = 0;
    *net->seen = 0;
    *net->current_iteration = 0;
    net->use_cuda_graph = option_find_int_quiet(options, "use_cuda_graph", 0);
    net->loss_scale = option_find_float_quiet(options, "loss_scale", 1);
    net->dynamic_minibatch = option_find_int_quiet(options, "dynamic_minibatch", 0);
    net->optimized_memory = option_find_int_quiet(options, "optimized_memory", 0);
    float workspace_mb = option_find_float_quiet(options, "workspace_size_limit_MB", 1024);
    if (!(workspace_mb >= 0))
        config_error("[net] workspace_size_limit_MB = %g: it must not be negative", static_cast<double>(workspace_mb));
    // A byte count beyond 64 bits (or infinity) has no unsigned value to convert to.
    const double workspace_bytes = static_cast<double>(workspace_mb) * 1024 * 1024;
    if (!(workspace_bytes < 18446744073709551616.0))
        config_error("[net] workspace_size_limit_MB = %g is out of range", static_cast<double>(workspace_mb));
    net->workspace_size_limit = static_cast<size_t>(workspace_bytes);

    net->adam = option_find_int_quiet(options, "adam", 0);
    if (net->adam) {
        net->B1 = option_find_float(options, "B1", .9f);
        net->B2 = option_find_float(options, "B2", .999f);
        net->eps = option_find_float(options, "eps", .000001f);
    }

    net->h = option_find_int_quiet(options, "height", 0);
    net->w = option_find_int_quiet(options, "width", 0);
    net->c = option_find_int_quiet(options, "channels", 0);
    require_not_negative("height", net->h);
    require_not_negative("width", net->w);
    require_not_negative("channels", net->c);
    // Counted wide: the product of three ints can leave the int range the layers count their values in.
    const long long image_values = static_cast<long long>(net->h) * net->w * net->c;
    if (image_values > INT_MAX)
        config_error("[net] width = %d, height = %d, channels = %d: %lld input values per image, more than %d",
                     net->w, net->h, net->c, image_values, INT_MAX);
    net->inputs = option_find_int_quiet(options, "inputs", static_cast<int>(image_values));
    require_not_negative("inputs", net->inputs);
    // Twice a width near the int range does not fit an int: the default stops at the largest int.
    net->max_crop = option_find_int_quiet(options, "max_crop", static_cast<int>(std::min<long long>(2LL * net->w, INT_MAX)));
    net->min_crop = option_find_int_quiet(options, "min_crop", net->w);
    require_crop_range(options, net);
    net->flip = option_find_int_quiet(options, "flip", 1);
    net->blur = option_find_int_quiet(options, "blur", 0);
    net->gaussian_noise = option_find_int_quiet(options, "gaussian_noise", 0);
    net->mixup = option_find_int_quiet(options, "mixup", 0);
    int cutmix = option_find_int_quiet(options, "cutmix", 0);
    int mosaic = option_find_int_quiet(options, "mosaic", 0);
    if (mosaic && cutmix) net->mixup = 4;
    else if (cutmix) net->mixup = 2;
    else if (mosaic) net->mixup = 3;
    net->letter_box = option_find_int_quiet(options, "letter_box", 0);
    net->mosaic_bound = option_find_int_quiet(options, "mosaic_bound", 0);
    net->contrastive = option_find_int_quiet(options, "contrastive", 0);
    net->contrastive_jit_flip = option_find_int_quiet(options, "contrastive_jit_flip", 0);
    net->contrastive_color = option_find_int_quiet(options, "contrastive_color", 0);
    net->unsupervised = option_find_int_quiet(options, "unsupervised", 0);
    if (net->contrastive && mini_batch < 2) {
        std::printf(" Error: mini_batch size (batch/subdivisions) should be higher than 1 for Contrastive loss \n");
        // A refused configuration is a failure: exit status 1 like every other configuration error.
        fatal_exit("Error: mini_batch size (batch/subdivisions) should be higher than 1 for Contrastive loss");
    }
    net->label_smooth_eps = option_find_float_quiet(options, "label_smooth_eps", 0.0f);
    net->resize_step = option_find_float_as_int_quiet(options, "resize_step", 32);
    net->attention = option_find_int_quiet(options, "attention", 0);
    net->adversarial_lr = option_find_float_quiet(options, "adversarial_lr", 0);
    net->max_chart_loss = option_find_float_quiet(options, "max_chart_loss", 20.0f);

    net->angle = option_find_float_quiet(options, "angle", 0);
    net->aspect = option_find_float_quiet(options, "aspect", 1);
    // The colour jitter draws from these ranges and converts hues to sectors: a value out of range (or NaN) would
    // train on pictures of NaN or wrapped colours.
    net->saturation = require_float_range("[net]", "saturation", option_find_float_quiet(options, "saturation", 1),
                                          0, kMaxColourScale, true);
    net->exposure = require_float_range("[net]", "exposure", option_find_float_quiet(options, "exposure", 1), 0,
                                        kMaxColourScale, true);
    net->hue = require_float_range("[net]", "hue", option_find_float_quiet(options, "hue", 0), -1, 1);
    net->power = option_find_float_quiet(options, "power", 4);

    if (!net->inputs && !(net->h && net->w && net->c)) QX_FATAL("No input parameters supplied");

    const char *policy_name = option_find_str(options, "policy", "constant");
    learning_rate_policy policy = get_policy(policy_name);
    net->policy = policy;
    net->burn_in = option_find_int_quiet(options, "burn_in", 0);
    if (net->gpu_index < 0) std::fprintf(stderr, " GPU isn't used \n");

    // Whether the policy can give a rate (poly needs max_batches, for instance) matters only for training, which
    // checks it before its first update; a training cfg must still load for inference.
    switch (policy) {
    case POLICY_STEP:
        net->step = option_find_int(options, "step", 1);
        net->scale = option_find_float(options, "scale", 1);
        break;
    case POLICY_STEPS:
    case POLICY_SGDR:
        parse_step_lists(options, net, policy);
        break;
    case POLICY_EXP:
        net->gamma = option_find_float(options, "gamma", 1);
        break;
    case POLICY_SIGMOID:
        net->gamma = option_find_float(options, "gamma", 1);
        net->step = option_find_int(options, "step", 1);
        break;
    case POLICY_POLY:
    case POLICY_CONSTANT:
    case POLICY_RANDOM:
        break;
    }
}
