// train_detector: the detector training loop on the host. A loader thread fills the next batch while the
// current one trains; the input size changes at random when the detection layer asks for it; the mean average
// precision is measured now and then on batch-1 copies of the training layer records; checkpoints go to the
// backup folder, each written under a temporary name and renamed.
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/detector.h"
#include "apps/detector_support.h"
#include "apps/detector_train.h"
#include "apps/training_loss_guard.h"
#include "core/fatal.h"
#include "core/list.h"
#include "core/option_list.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "gpu/quil_cuda.h"
#include "network/network.h"
#include "network/network_multi_gpu.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/apps.h"
#include "quillax/data.h"

namespace {

std::string checkpoint_path(const char *backup, const char *stem, const char *suffix) {
    // Appended piece by piece: GCC 12 at -O3 misreads a chain of string concatenations as an overlapping copy.
    std::string path(backup);
    for (const char *piece : {"/", stem, suffix, ".weights"}) path.append(piece);
    return path;
}

// The mAP pass runs on batch-1 copies of the training layer records: the weights are shared, and every layer
// reads one picture's inputs.
float measure_map(const char *datacfg, const char *cfgfile, network net, float thresh, float iou_thresh) {
    network single = copy_network_single_batch(net);
    single.time_steps = 1;
    const layer &first = single.layers[0];
    if (first.batch != 1 || first.inputs != single.w * single.h * single.c) {
        QX_FATAL_AT("the mAP network's first layer takes %d x %d inputs, not one %d x %d x %d picture", first.batch,
                    first.inputs, single.w, single.h, single.c);
    }
    float map = validate_detector_map(datacfg, cfgfile, nullptr, thresh, iou_thresh, 0, net.letter_box, &single);
    std::free(single.layers);
    return map;
}

// Checks made once before any training: the validation list with calc_map, the class names against the classes.
void check_map_setup(list *options, const char *datacfg, const char *cfgfile, const char *train_list,
                     const char *valid_list, int classes) {
    FILE *valid = std::fopen(valid_list, "r");
    if (!valid) {
        std::printf("\n Error: There is no %s file for mAP calculation!\n Don't use -map flag.\n Or set valid=%s in "
                    "your %s file. \n",
                    valid_list, train_list, datacfg);
        std::fflush(stdout);
        wait_for_key_if_interactive();
        std::exit(-1);
    }
    std::fclose(valid);
    // Checked now rather than at the first measurement, hours in.
    read_required_paths(valid_list);
    std::printf(" Prepare additional network for mAP calculation...\n");
    // The names the measurements label their classes with: fewer than the classes end the run now.
    class_names names(option_find_str(options, "names", "data/names.list"), classes, cfgfile);
}

struct loader {
    load_args args{};
    data incoming{};
    pthread_t thread{};
    bool running = false;
    void start() {
        incoming = data{};
        args.d = &incoming;
        thread = load_data(args);
        running = true;
    }
    data wait() {
        if (running) pthread_join(thread, nullptr);
        running = false;
        data d = incoming;
        incoming = data{};
        return d;
    }
};

// Replica k of a multi-device run: built and loaded on its device like the base, then given the base's parameters
// so that every device starts from the same weights.
network make_replica(const char *cfgfile, const char *weightfile, int clear, int benchmark_layers, int device,
                     const network &base) {
    cuda_set_device(device);
    network r = parse_network_cfg(cfgfile);
    r.benchmark_layers = benchmark_layers;
    if (weightfile && weightfile[0]) load_weights(&r, weightfile);
    if (clear) {
        *r.seen = 0;
        *r.current_iteration = 0;
    }
    for (int j = 0; j < r.n && j < base.n; ++j) distribute_weights(r.layers[j], base.layers[j]);
    return r;
}

void apply_batch(network *net, int batch) {
    net->batch = batch;
    for (int i = 0; i < net->n; ++i) net->layers[i].batch = batch;
}

}  // namespace

extern "C" void train_detector(const char *datacfg, const char *cfgfile, const char *weightfile, int *gpus, int ngpus,
                               int clear, int dont_show, int calc_map, float thresh, float iou_thresh, int mjpeg_port,
                               int show_imgs, int benchmark_layers, const char *chart_path) {
    (void)mjpeg_port;  // no stream and no chart in this build
    (void)chart_path;
    require_unit_value("train_detector", "thresh", thresh);
    require_unit_value("train_detector", "iou_thresh", iou_thresh);
    list *options = read_data_cfg(datacfg);
    const char *train_list = option_find_str(options, "train", "data/train.txt");
    const char *valid_list = option_find_str(options, "valid", train_list);
    const char *backup = option_find_str(options, "backup", "/backup/");
    // A missing or read-only backup folder would otherwise end the run at its first checkpoint.
    if (!backup_folder_writable(backup)) {
        QX_FATAL_AT("the backup folder %s (\"backup\" in %s) is missing or cannot be written", backup, datacfg);
    }
    // Several devices train one replica each; one device trains the network there; none (-1) trains on the CPU.
    const bool multi = ngpus > 1 && gpus;
    if (multi || (ngpus == 1 && gpus && gpus[0] >= 0)) cuda_set_device(gpus[0]);
    else current_gpu_index = -1;

    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    char *stem = path_stem(cfgfile);
    std::printf("%s\n", stem);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    unsigned seed = static_cast<unsigned>(qx_rand());
    qx_srand(seed);
    network net = parse_network_cfg(cfgfile);
    require_detection_head(net, "detector train", cfgfile);
    net.benchmark_layers = benchmark_layers;
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    if (clear) {
        *net.seen = 0;
        *net.current_iteration = 0;
    }
    std::vector<network> replicas{net};
    for (int k = 1; multi && k < ngpus; ++k)
        replicas.push_back(make_replica(cfgfile, weightfile, clear, benchmark_layers, gpus[k], net));
    if (multi) cuda_set_device(gpus[0]);
    // Every device resizes (and re-batches) with the base.
    auto for_each_replica = [&](auto &&f) {
        for (size_t k = 1; k < replicas.size(); ++k) {
            cuda_set_device(gpus[k]);
            f(replicas[k]);
        }
        if (multi) cuda_set_device(gpus[0]);
    };
    qx_srand(static_cast<unsigned>(std::time(nullptr)));

    if (net.batch * net.subdivisions == 1) {
        std::printf("\n Error: You set incorrect value batch=1 for Training! You should set batch=64 subdivision=64 \n");
        std::fflush(stdout);
        wait_for_key_if_interactive();
    } else if (net.batch * net.subdivisions < 8) {
        std::printf("\n Warning: You set batch=%d lower than 64! It is recommended to set batch=64 subdivision=64 \n",
                    net.batch * net.subdivisions);
    }
    std::printf("Learning Rate: %g, Momentum: %g, Decay: %g\n", static_cast<double>(net.learning_rate),
                static_cast<double>(net.momentum), static_cast<double>(net.decay));
    layer l = find_detection_layer(net);
    // The single-grid layer's loss reads one truth record per cell, which the region-grid loader writes; box lists
    // from the detection loader would be read as cell records. Its `random` key picks the responsible box early in
    // training, so it never resizes the input (the connected layer in front of it could not follow anyway).
    const bool per_cell_truth = l.type == LAYER_DETECTION;
    const float random_resize = per_cell_truth ? 0.f : l.random;
    if (per_cell_truth && net.c != 3)
        config_error("detector train: the [detection] network of %s reads %d channels; its training pictures have 3",
                     cfgfile, net.c);
    // The loader fills each picture's truth row in the layout of the head found (box records, or grid cells).
    require_trainable(net, "detector train", cfgfile, {l.truths, "the detection loader"}, false);
    if (calc_map) check_map_setup(options, datacfg, cfgfile, train_list, valid_list, net.layers[net.n - 1].classes);

    list *plist = read_required_list(train_list);
    char **paths = reinterpret_cast<char **>(list_to_array(plist));
    int train_images = plist->size;
    require_a_readable_picture("detector train", train_list, paths, train_images);
    const int init_w = net.w, init_h = net.h, init_batch = net.batch;
    int images_per_iteration = net.batch * net.subdivisions;
    net.num_boxes = l.max_boxes;
    net.train_images_count = train_images;

    loader load;
    load_args &args = load.args;
    args.w = net.w;
    args.h = net.h;
    args.c = net.c;
    args.paths = paths;
    args.m = train_images;
    args.n = images_per_iteration * (multi ? ngpus : 1);
    args.classes = l.classes;
    args.flip = net.flip;
    args.jitter = l.jitter;
    args.resize = l.resize;
    args.num_boxes = l.max_boxes;
    args.truth_size = l.truth_size;
    args.type = DATA_DETECTION;
    if (per_cell_truth) {
        args.type = DATA_REGION;
        args.num_boxes = l.side;
    }
    args.threads = 64;
    args.angle = net.angle;
    args.gaussian_noise = net.gaussian_noise;
    args.blur = net.blur;
    args.mixup = net.mixup;
    args.exposure = net.exposure;
    args.saturation = net.saturation;
    args.hue = net.hue;
    args.letter_box = net.letter_box;
    args.mosaic_bound = net.mosaic_bound;
    args.contrastive = net.contrastive;
    args.contrastive_jit_flip = net.contrastive_jit_flip;
    args.contrastive_color = net.contrastive_color;
    args.show_imgs = (dont_show && show_imgs) ? 2 : show_imgs;
    if (net.contrastive && net.batch / 2 < args.threads) args.threads = net.batch / 2;
    if (net.track) {
        args.track = net.track;
        args.augment_speed = net.augment_speed;
        args.threads = net.sequential_subdivisions ? net.sequential_subdivisions : net.subdivisions;
        args.mini_batch = net.batch / net.time_steps;
        std::printf("\n Tracking! batch = %d, subdiv = %d, time_steps = %d, mini_batch = %d \n", net.batch,
                    net.subdivisions, net.time_steps, args.mini_batch);
    }
    load.start();

    float avg_loss = -1;
    const int start_iteration = static_cast<int>(get_current_iteration(net));
    int numbered_mark = start_iteration, last_mark = start_iteration, map_mark = start_iteration;
    float last_map = -1, best_map = -1;
    double hours_left = -1;
    int resize_count = 0;
    auto restart_at = [&](int w, int h) {
        free_data(load.wait());
        args.w = w;
        args.h = h;
        load.start();
        resize_network(&net, w, h);
        for_each_replica([&](network &r) { resize_network(&r, w, h); });
    };
    auto set_batch = [&](int batch) {
        apply_batch(&net, batch);
        for_each_replica([&](network &r) { apply_batch(&r, batch); });
        images_per_iteration = net.batch * net.subdivisions;
        args.n = images_per_iteration * (multi ? ngpus : 1);
    };

    while (get_current_iteration(net) < net.max_batches) {
        if (random_resize != 0 && resize_count++ % 10 == 0) {
            float coefficient = random_resize_coefficient(random_resize);
            std::printf("Resizing, random_coef = %.2f \n", static_cast<double>(coefficient));
            float factor = random_scale(coefficient);
            bool maximum = avg_loss < 0 || get_current_iteration(net) > net.max_batches - 100;
            resize_plan p = plan_random_resize(factor, coefficient, init_w, init_h, net.resize_step, maximum);
            if (net.dynamic_minibatch) {
                int batch = dynamic_minibatch_size(init_batch, p.max_w, p.max_h, p.w, p.h);
                *net.seen = static_cast<uint64_t>(init_batch) * net.subdivisions *
                            static_cast<uint64_t>(get_current_iteration(net));
                set_batch(batch);
                std::printf("\n %d x %d  (batch = %d) \n", p.w, p.h, batch);
            } else {
                std::printf("\n %d x %d \n", p.w, p.h);
            }
            restart_at(p.w, p.h);
        }
        double time = current_time_seconds();
        data train = load.wait();
        if (net.track) {
            net.sequential_subdivisions = static_cast<int>(get_current_seq_subdivisions(net));
            args.threads = net.sequential_subdivisions;
            std::printf(" sequential_subdivisions = %d, sequence = %d \n", net.sequential_subdivisions,
                        get_sequence_value(net));
        }
        load.start();
        double load_seconds = current_time_seconds() - time;
        std::printf("Loaded: %lf seconds", load_seconds);
        if (load_seconds > 0.1 && avg_loss > 0) std::printf(" - performance bottleneck on CPU or Disk HDD/SSD");
        std::printf("\n");

        time = current_time_seconds();
        replicas[0] = net;
        float loss = multi ? train_networks_multi_gpu(replicas.data(), ngpus, train, 4)
                           : train_network_waitkey(net, train, dont_show ? 0 : 1);
        stop_on_broken_loss(net, loss, get_current_iteration(net));
        avg_loss = average_loss(avg_loss, loss);
        double train_seconds = current_time_seconds() - time;

        int iteration = static_cast<int>(get_current_iteration(net));
        int next_map = next_map_iteration(map_mark, map_period(train_images, net.batch, net.subdivisions),
                                          net.burn_in);
        if (calc_map) {
            std::printf("\n (next mAP calculation at %d iterations) ", next_map);
            if (last_map > 0) {
                std::printf("\n Last accuracy mAP@%0.2f = %2.2f %%, best = %2.2f %% ", static_cast<double>(iou_thresh),
                            static_cast<double>(last_map) * 100, static_cast<double>(best_map) * 100);
            }
        }
        std::printf("\n %d: %f, %f avg loss, %f rate, %lf seconds, %d images, %f hours left\n", iteration,
                    static_cast<double>(loss), static_cast<double>(avg_loss),
                    static_cast<double>(get_current_rate(net)), train_seconds, iteration * images_per_iteration,
                    hours_left);
        std::fflush(stdout);

        if (calc_map && map_due(iteration, next_map, net.max_batches)) {
            if (random_resize != 0) {
                std::printf("Resizing to initial size: %d x %d ", init_w, init_h);
                if (net.dynamic_minibatch) {
                    set_batch(init_batch);
                    std::printf("\n %d x %d  (batch = %d) \n", init_w, init_h, init_batch);
                }
                // The batch just trained on goes; the one delivered at the old size is dropped unused.
                free_data(train);
                train = load.wait();
                args.w = init_w;
                args.h = init_h;
                load.start();
                resize_network(&net, init_w, init_h);
                for_each_replica([&](network &r) { resize_network(&r, init_w, init_h); });
            }
            map_mark = iteration;
            last_map = measure_map(datacfg, cfgfile, net, thresh, iou_thresh);
            std::printf("\n mean_average_precision (mAP@%0.2f) = %f \n", static_cast<double>(iou_thresh),
                        static_cast<double>(last_map));
            if (last_map >= best_map) {
                best_map = last_map;
                std::printf("New best mAP!\n");
                save_weights(net, checkpoint_path(backup, stem, "_best").c_str());
            }
        }

        double remaining = (net.max_batches - iteration) * (train_seconds + load_seconds) / 60 / 60;
        hours_left = hours_left < 0 ? remaining : 0.01 * remaining + 0.99 * hours_left;

        if (numbered_checkpoint_due(iteration, numbered_mark, net.max_batches)) {
            numbered_mark = iteration;
            std::string suffix = "_";
            suffix.append(std::to_string(iteration));
            save_weights(net, checkpoint_path(backup, stem, suffix.c_str()).c_str());
        }
        if (last_checkpoint_due(iteration, last_mark)) {
            last_mark = iteration;
            save_weights(net, checkpoint_path(backup, stem, "_last").c_str());
            if (net.ema_alpha != 0 && is_ema_initialized(net)) {
                std::string ema = checkpoint_path(backup, stem, "_ema");
                save_weights_upto(net, ema.c_str(), net.n, 1);
                std::printf(" EMA weights are saved to the file: %s \n", ema.c_str());
            }
        }
        free_data(train);
    }
    save_weights(net, checkpoint_path(backup, stem, "_final").c_str());
    std::printf("If you want to train from the beginning, then use flag in the end of training command: -clear \n");
    std::fflush(stdout);
    free_data(load.wait());
    free_load_threads(args);
    report_replaced_pictures("detector train");
    std::free(stem);
    std::free(paths);
    free_list_contents(plist);
    free_list(plist);
    free_list_contents_kvp(options);
    free_list(options);
    for_each_replica([](network &r) { free_network(r); });
    free_network(net);
}
