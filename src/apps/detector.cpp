// The detector command: reads every detector option, the positional paths, and runs one subcommand.
#include "apps/detector.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "quillax/apps.h"

// Counts up to the first null entry: argc keeps its value while options are taken out of argv, so
// it cannot be used for the number of positions.
int count_positions(int argc, char **argv) {
    int n = 0;
    while (n < argc && argv[n]) ++n;
    return n;
}

// Reads one number per turn of the loop and returns how many were stored, or -1 after a message.
// With four devices, "0,2" stores 0 and 2 and returns 2. An empty text or a trailing comma is
// refused, since strtol then finds no digits; repeated indexes are accepted. After a refusal gpus
// may be partly filled.
int parse_gpu_list(const char *text, int device_count, int *gpus, int capacity) {
    int count = 0;
    const char *p = text;
    while (true) {
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it, so an older error would make a good
        // number look bad.
        errno = 0;
        long value = std::strtol(p, &end, 10);
        bool number = end != p && (*end == ',' || *end == '\0') && errno == 0;
        // Range and capacity are checked while the value is still a long and before it is stored,
        // so the cast cannot cut it and gpus is not overrun.
        if (!number || value < 0 || value >= device_count || count >= capacity) {
            std::fprintf(stderr, "-gpus %s: expected comma-separated GPU indexes in 0..%d\n", text, device_count - 1);
            return -1;
        }
        gpus[count++] = static_cast<int>(value);
        if (*end == '\0') return count;
        p = end + 1;
    }
}

namespace {
// Holds what read_options finds; gpu_list and clear stay zero there and are filled in by
// run_detector.
struct detector_options {
    int dont_show, benchmark, benchmark_layers, letter_box, calc_map, points, show_imgs, ext_output, save_labels;
    int num_of_clusters, width, height, clear;
    float thresh, iou_thresh, hier_thresh;
    const char *out;
    const char *gpu_list;
};

// Takes every option out of argv, in the documented order, whatever subcommand follows.
detector_options read_options(int argc, char **argv) {
    detector_options o{};
    o.dont_show = find_flag_argument(argc, argv, "-dont_show");
    o.benchmark = find_flag_argument(argc, argv, "-benchmark");
    if (o.benchmark) o.dont_show = 1;
    o.benchmark_layers = find_flag_argument(argc, argv, "-benchmark_layers");
    (void)find_flag_argument(argc, argv, "-show");
    o.letter_box = find_flag_argument(argc, argv, "-letter_box");
    o.calc_map = find_flag_argument(argc, argv, "-map");
    o.points = find_int_argument(argc, argv, "-points", 0, {0, INT_MAX});
    // Goes into a global instead of the struct, so the calls in run_detector do not pass it.
    check_mistakes_flag = find_flag_argument(argc, argv, "-check_mistakes");
    o.show_imgs = find_flag_argument(argc, argv, "-show_imgs");
    // Options of the camera demo and the chart: read (and checked) so that they never count as positions.
    (void)find_int_argument(argc, argv, "-mjpeg_port", -1, {-1, 65535});
    (void)find_int_argument(argc, argv, "-avgframes", 3, {1, INT_MAX});
    (void)find_int_argument(argc, argv, "-json_port", -1, {-1, 65535});
    (void)find_int_argument(argc, argv, "-time_limit_sec", 0, {0, INT_MAX});
    (void)find_flag_argument(argc, argv, "-dontdraw_bbox");
    for (const char *name : {"-http_post_host", "-out_filename"}) (void)find_string_argument(argc, argv, name, nullptr);
    o.out = find_string_argument(argc, argv, "-out", nullptr);
    (void)find_string_argument(argc, argv, "-prefix", nullptr);
    o.thresh = find_float_argument(argc, argv, "-thresh", .25f, {0, 1});
    o.iou_thresh = find_float_argument(argc, argv, "-iou_thresh", .5f, {0, 1});
    o.hier_thresh = find_float_argument(argc, argv, "-hier", .5f, {0, 1});
    (void)find_int_argument(argc, argv, "-c", 0, {0, INT_MAX});
    (void)find_int_argument(argc, argv, "-s", 0, {0, INT_MAX});
    // Absent, the sizes stay -1: calc_anchors then asks for them.
    o.num_of_clusters = find_int_argument(argc, argv, "-num_of_clusters", 5, {1, INT_MAX});
    // The absent value -1 lies outside the range for typed sizes, so the two cannot be confused.
    o.width = find_int_argument(argc, argv, "-width", -1, {1, INT_MAX});
    o.height = find_int_argument(argc, argv, "-height", -1, {1, INT_MAX});
    o.ext_output = find_flag_argument(argc, argv, "-ext_output");
    o.save_labels = find_flag_argument(argc, argv, "-save_labels");
    (void)find_string_argument(argc, argv, "-chart", nullptr);
    return o;
}

// A weights path from a list written on another system may end in a carriage return.
void cut_carriage_return(char *path) {
    if (!path) return;
    std::size_t n = std::strlen(path);
    // Shortens the argv entry in place. An empty path is ruled out first, as n - 1 would wrap
    // round.
    if (n > 0 && path[n - 1] == '\r') path[n - 1] = '\0';
}

// The entries a subcommand reads: the command, the word, the subcommand and its paths.
int detector_entries_read(const char *sub) {
    // Seven entries run up to a file after the weights, six up to the weights, and four up to the
    // data argument alone.
    for (const char *s : {"test", "demo"})
        if (std::strcmp(sub, s) == 0) return 7;
    return std::strcmp(sub, "calc_anchors") == 0 ? 4 : 6;
}
}  // namespace

int read_gpu_option(const char *text, int *gpus) {
    // Set before the option is looked at, so that without -gpus the caller gets the current device
    // and a count of 1.
    gpus[0] = current_gpu_index.load();
    if (!text) return 1;
    std::printf("%s\n", text);
    const int devices = cuda_command_device_count();
    // Without a device the list is still read (against the indexes the device tables hold), so that one written
    // wrong is caught on any machine.
    int count = parse_gpu_list(text, devices ? devices : QX_MAX_GPUS, gpus, QX_MAX_GPUS);
    if (count < 0) std::exit(print_command_usage());
    if (devices == 0) {
        std::fprintf(stderr, " GPU %s is not available (0 usable): running on the CPU \n", text);
        // -1 stands for the CPU and replaces whatever the list held.
        gpus[0] = -1;
        count = 1;
    }
    return count;
}

int run_detector(int argc, char **argv) {
    set_command_usage(argv, "[train/test/valid/demo/map] [data] [cfg] [weights (optional)]");
    // Options leave argv before the positions are counted; otherwise their names and values would
    // be taken for paths.
    detector_options o = read_options(argc, argv);
    int positions = count_positions(argc, argv);
    if (positions < 4) return print_command_usage();
    o.gpu_list = find_string_argument(argc, argv, "-gpus", nullptr);
    o.clear = find_flag_argument(argc, argv, "-clear");
    // Counted again because -gpus and -clear have been taken out since, and the optional paths
    // below go by this number.
    positions = count_positions(argc, argv);
    const char *sub = argv[2];
    const char *data = argv[3];
    const char *cfg = positions > 4 ? argv[4] : nullptr;
    char *weights = positions > 5 ? argv[5] : nullptr;
    const char *file = positions > 6 ? argv[6] : nullptr;
    cut_carriage_return(weights);
    int gpus[QX_MAX_GPUS] = {};
    // Read whatever the subcommand, so a wrong list ends the run even where no GPU list is used;
    // only train receives it.
    const int ngpus = read_gpu_option(o.gpu_list, gpus);
    warn_unread_arguments(argc, argv, detector_entries_read(sub));
    // calc_anchors takes no cfg, and draw stops before it would read one.
    bool needs_cfg = std::strcmp(sub, "calc_anchors") != 0 && std::strcmp(sub, "draw") != 0;
    if (needs_cfg && !cfg) {
        std::fprintf(stderr, "usage: %s %s %s <data> <cfg> [weights]\n", argv[0], argv[1], sub);
        return QX_EXIT_USAGE;
    }
    if (std::strcmp(sub, "test") == 0) {
        test_detector(data, cfg, weights, file, o.thresh, o.hier_thresh, o.dont_show, o.ext_output, o.save_labels,
                      o.out, o.letter_box, o.benchmark_layers);
    } else if (std::strcmp(sub, "valid") == 0) {
        validate_detector(data, cfg, weights, o.out);
    } else if (std::strcmp(sub, "recall") == 0) {
        validate_detector_recall(data, cfg, weights);
    } else if (std::strcmp(sub, "map") == 0) {
        (void)validate_detector_map(data, cfg, weights, o.thresh, o.iou_thresh, o.points, o.letter_box, nullptr);
    } else if (std::strcmp(sub, "calc_anchors") == 0) {
        // Passes on calc_anchors's own status, where test, valid, recall, map and train end in
        // QX_EXIT_OK below.
        return calc_anchors(data, o.num_of_clusters, o.width, o.height);
    } else if (std::strcmp(sub, "train") == 0) {
        train_detector(data, cfg, weights, gpus, ngpus, o.clear, o.dont_show, o.calc_map, o.thresh, o.iou_thresh, 0,
                       o.show_imgs, o.benchmark_layers, nullptr);
    } else if (std::strcmp(sub, "draw") == 0) {
        std::printf(" ./quillax detector draw ... can't be used without OpenCV and CUDA! \n");
        wait_for_key_if_interactive();
        return QX_EXIT_FAILED;
    } else if (std::strcmp(sub, "demo") == 0) {
        std::fprintf(stderr, "Demo needs OpenCV for webcam images.\n");
        return QX_EXIT_FAILED;
    } else {
        std::printf(" There isn't such command: %s\n", sub);
        // Pushes the message out before the usage text, as redirected standard output is buffered.
        std::fflush(stdout);
        return print_command_usage();
    }
    return QX_EXIT_OK;
}
