// Loading jobs: load_thread runs one job record to completion, choosing the loader by the job's data kind.
#include <cstdio>
#include <cstdlib>

#include "core/utils.h"
#include "data/loaders.h"
#include "image/augmentation_ranges.h"
#include "image/image.h"

namespace {

// The augmentation values a job of its kind draws from, checked against the ranges the cfg reader enforces: a
// library caller fills load_args directly. A range of 0 means no change where the loaders read it so.
void refuse_augmentation(const load_args &a) {
    const auto check = [](const char *name, float value, const real_range &range) {
        if (!in_range(value, range))
            QX_FATAL_AT("load_args %s = %g: it must be %s", name, static_cast<double>(value),
                        describe_range(range).c_str());
    };
    const auto no_change_as_one = [](float value) { return value == 0 ? 1.0f : value; };
    const bool crops = a.type == DATA_CLASSIFICATION_AUGMENTED || a.type == DATA_TAG;
    const bool windows = a.type == DATA_DETECTION || a.type == DATA_REGION || a.type == DATA_SWAG;
    if (crops) {
        if (a.min_crop < 1 || a.max_crop < a.min_crop)
            QX_FATAL_AT("load_args min_crop = %d, max_crop = %d: crop sides must be at least 1, min_crop at most "
                        "max_crop",
                        a.min_crop, a.max_crop);
        check("angle", a.angle, augmentation_range::angle);
        check("aspect", no_change_as_one(a.aspect), augmentation_range::aspect);
    }
    if (windows) check("jitter", a.jitter, augmentation_range::jitter);
    if (a.type == DATA_DETECTION) check("resize", no_change_as_one(a.resize), augmentation_range::resize);
    if (crops || (windows && a.type != DATA_SWAG)) {
        check("hue", a.hue, augmentation_range::hue);
        check("saturation", no_change_as_one(a.saturation), augmentation_range::saturation);
        check("exposure", no_change_as_one(a.exposure), augmentation_range::exposure);
    }
}

}  // namespace

void refuse_unrunnable_job(const load_args &args) {
    if (args.type == DATA_DETECTION) refuse_detection_job(args.mixup, args.w, args.h);
    if (args.type == DATA_CLASSIFICATION_AUGMENTED && args.labels) refuse_label_tree(args.hierarchy, args.classes);
    refuse_augmentation(args);
}

namespace {

// The swag loader draws its one picture from the first n paths: a batch larger than the job's list of m paths
// must not reach past the list.
int swag_choices(const load_args &a) { return a.m > 0 && a.m < a.n ? a.m : a.n; }

}  // namespace

extern "C" void *load_thread(void *ptr) {
    load_args a = *static_cast<load_args *>(ptr);
    std::free(ptr);
    // Ranges of 0 mean "no change"; only this run's copy is adjusted.
    if (a.exposure == 0) a.exposure = 1;
    if (a.saturation == 0) a.saturation = 1;
    if (a.aspect == 0) a.aspect = 1;
    refuse_unrunnable_job(a);
    switch (static_cast<DATA_TYPE>(a.type)) {
    case DATA_CLASSIFICATION:
        *a.d = load_classification_data(a.paths, a.n, a.m, a.labels, a.classes, a.w, a.h);
        break;
    case DATA_CLASSIFICATION_AUGMENTED:
        *a.d = load_classification_augmented(a.paths, a.n, a.m, a.labels, a.classes, a.hierarchy, a.flip,
                                             a.min_crop, a.max_crop, a.w, a.h, a.angle, a.aspect, a.hue,
                                             a.saturation, a.exposure, a.mixup, a.blur, a.show_imgs,
                                             a.label_smooth_eps, a.dontuse_opencv, a.contrastive);
        break;
    case DATA_SUPER: *a.d = load_data_super(a.paths, a.n, a.m, a.w, a.h, a.scale); break;
    case DATA_WRITING: *a.d = load_writing_data(a.paths, a.n, a.m, a.w, a.h, a.out_w, a.out_h); break;
    case DATA_REGION:
        *a.d = load_data_region(a.n, a.paths, a.m, a.w, a.h, a.num_boxes, a.classes, a.jitter, a.hue, a.saturation,
                                a.exposure);
        break;
    case DATA_DETECTION:
        *a.d = load_data_detection(a.n, a.paths, a.m, a.w, a.h, a.c, a.num_boxes, a.truth_size, a.classes, a.flip,
                                   a.gaussian_noise, a.blur, a.mixup, a.jitter, a.resize, a.hue, a.saturation,
                                   a.exposure, a.mini_batch, a.track, a.augment_speed, a.letter_box, a.mosaic_bound,
                                   a.contrastive, a.contrastive_jit_flip, a.contrastive_color, a.show_imgs);
        break;
    case DATA_SWAG: *a.d = load_data_swag(a.paths, swag_choices(a), a.classes, a.jitter); break;
    case DATA_COMPARE: *a.d = load_data_compare(a.n, a.paths, a.m, a.classes, a.w, a.h); break;
    case DATA_IMAGE:
        *a.im = load_image(a.path, 0, 0, a.c);
        *a.resized = resize_image(*a.im, a.w, a.h);
        break;
    case DATA_LETTERBOX:
        *a.im = load_image(a.path, 0, 0, a.c);
        *a.resized = letterbox_image(*a.im, a.w, a.h);
        break;
    case DATA_TAG:
        *a.d = load_tag_data(a.paths, a.n, a.m, a.classes, a.flip, a.min_crop, a.max_crop, a.w, a.h, a.angle,
                             a.aspect, a.hue, a.saturation, a.exposure);
        break;
    }
    return nullptr;
}
