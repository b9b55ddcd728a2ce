// The quillax command: cleans the argument vector, selects the GPU (or the CPU with "-i -1") and dispatches on the
// command word to its handler.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/captcha.h"
#include "apps/cifar.h"
#include "apps/classifier.h"
#include "apps/coco.h"
#include "apps/compare.h"
#include "apps/detector.h"
#include "apps/go.h"
#include "apps/net_tools.h"
#include "apps/nightmare.h"
#include "apps/rnn.h"
#include "apps/small_apps.h"
#include "apps/voc.h"
#include "core/out_of_memory.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "image/display_stubs.h"
#include "image/image_stereo.h"
#include "quillax/apps.h"

namespace {
int run_detect_word(int argc, char **argv) {
    set_command_usage(argv, "<cfg> <weights> [image] [-thresh <0 to 1>] [-ext_output]");
    float thresh = find_float_argument(argc, argv, "-thresh", .24f, {0, 1});
    int ext_output = find_flag_argument(argc, argv, "-ext_output");
    if (count_positions(argc, argv) < 4) return print_command_usage();
    warn_unread_arguments(argc, argv, 5);
    const char *image = count_positions(argc, argv) > 4 ? argv[4] : nullptr;
    test_detector("cfg/coco.data", argv[2], argv[3], image, thresh, .5f, 0, ext_output, 0, nullptr, 0, 0);
    return QX_EXIT_OK;
}

int run_image_test(int argc, char **argv) {
    set_command_usage(argv, "<image>");
    if (count_positions(argc, argv) < 3) return print_command_usage();
    warn_unread_arguments(argc, argv, 3);
    test_image_ops(argv[2]);
    return QX_EXIT_OK;
}

// "3d FILE1 FILE2 [OUT [DELTA]]": the red/cyan composite of a stereo pair; DELTA is read as a number and its whole
// part taken.
int run_stereo(int argc, char **argv) {
    set_command_usage(argv, "<left image> <right image> [out] [delta]");
    const int positions = count_positions(argc, argv);
    if (positions < 4) return print_command_usage();
    warn_unread_arguments(argc, argv, 6);
    const char *out = positions > 4 ? argv[4] : nullptr;
    // Bounded well inside the int range: a shift past any picture's width cannot overflow the conversion.
    const double shift = positions > 5 ? read_real_argument(argv[5], "the offset", {-1e6, 1e6, true, true}) : 0;
    const int delta = static_cast<int>(shift);
    composite_stereo(argv[2], argv[3], out, delta);
    return QX_EXIT_OK;
}

struct command {
    const char *word;
    int (*handler)(int argc, char **argv);
};

// The network utility commands (average, ops, speed, ...) share one handler.
constexpr int (*tools)(int, char **) = run_network_tool;

// Command words in the order they are compared; the first equal one wins.
constexpr command kCommands[] = {
    {"average", tools},     {"vorn", run_vorn_command}, {"voxel", run_voxel_command}, {"super", run_super_command},
    {"detector", run_detector}, {"detect", run_detect_word}, {"cifar", run_cifar_command}, {"go", run_go_command},
    {"rnn", run_rnn_command}, {"vid", run_vid_command}, {"coco", run_coco_command}, {"classify", run_classify_word},
    {"classifier", run_classifier}, {"art", run_art_command}, {"tag", run_tag_command},
    {"compare", run_compare_command}, {"dice", run_dice_command}, {"writing", run_writing_command},
    {"3d", run_stereo},     {"test", run_image_test}, {"captcha", run_captcha_command},
    {"nightmare", run_nightmare_command}, {"rgbgr", tools}, {"reset", tools},
    {"denormalize", tools}, {"statistics", tools},  {"normalize", tools},    {"rescale", tools},
    {"ops", tools},         {"speed", tools},       {"oneoff", tools},       {"partial", tools},
    {"visualize", tools},   {"imtest", run_image_test},
};

// Chooses the device from "-i" (default: the process's starting device, 0 with CUDA, the CPU on the host back end;
// -1 selects the CPU). When the index is not a device the command may run on, it runs on the CPU, and one line says
// so.
void select_device(int argc, char **argv) {
    current_gpu_index = find_int_argument(argc, argv, "-i", current_gpu_index.load(), {-1, INT_MAX});
    if (current_gpu_index < 0) return;
    int count = cuda_command_device_count();
    if (current_gpu_index >= count) {
        std::fprintf(stderr, " GPU %d is not available (%d usable): running on the CPU \n", current_gpu_index.load(),
                     count);
        current_gpu_index = -1;
        return;
    }
    cuda_set_device(current_gpu_index);
    CHECK_CUDA(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync));
}
}  // namespace

int main(int argc, char **argv) {
    // A container or `new` that runs out of memory ends with its message and status 1, as checked allocations do.
    report_failed_allocations_fatally();
#ifndef NDEBUG
    std::fprintf(stderr, " _DEBUG is used \n DEBUG=1 \n");
#endif
    for (int i = 0; i < argc; ++i) {
        if (argv[i]) strip_line_breaks_and_tabs(argv[i]);
    }
    set_command_usage(std::string("usage: ") + argv[0] + " <function>\n");
    if (argc < 2) return print_command_usage();
    if (find_flag_argument(argc, argv, "-nogpu")) {
        current_gpu_index = -1;
        std::printf("\n Currently Quillax doesn't support -nogpu flag. If you want to use CPU - please use -i -1, or "
                    "configure Quillax with -DQX_GPU=host (the default; -DQX_GPU=cuda builds the CUDA back end).\n");
        return QX_EXIT_FAILED;
    }
    select_device(argc, argv);
    show_command_device_info();
    cuda_debug_sync = find_flag_argument(argc, argv, "-cuda_debug_sync");
    show_display_backend_info();
    // The options taken out may have been the whole line ("quillax -i -1"): no command word is left.
    if (count_positions(argc, argv) < 2) return print_command_usage();
    for (const command &c : kCommands) {
        if (std::strcmp(argv[1], c.word) == 0) return c.handler(argc, argv);
    }
    std::fprintf(stderr, "Not an option: %s\n", argv[1]);
    return QX_EXIT_USAGE;
}
