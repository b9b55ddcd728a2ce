// train_classifier: the classifier training loop. One loading job stays in flight while a batch trains; the loss
// is smoothed, the hours left estimated, the top-k accuracy measured now and then on the live network, and the
// weights saved to the backup folder (each file under a temporary name first, then renamed).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/classifier.h"
#include "apps/classifier_support.h"
#include "apps/detector_train.h"
#include "apps/training_loss_guard.h"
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
#include "quillax/data.h"

namespace {

// "<backup>/<stem><suffix>.weights", formatted in one go (GCC 12 at -O3 misreads chained string appends as an
// overlapping copy).
std::string checkpoint_name(const char *backup, const char *stem, const char *suffix) {
    // The first call writes nothing and returns the length; the extra byte below is for the
    // terminating zero. "backup", "net" and "_1000" give "backup/net_1000.weights".
    const int size = std::snprintf(nullptr, 0, "%s/%s%s.weights", backup, stem, suffix);
    std::vector<char> text(static_cast<std::size_t>(size) + 1);
    std::snprintf(text.data(), text.size(), "%s/%s%s.weights", backup, stem, suffix);
    return std::string(text.data());
}

// The training replicas: one per listed device, or one network on the CPU.
struct replicas {
    // nets and devices run in parallel: entry k of one belongs to entry k of the other.
    std::vector<network> nets;
    std::vector<int> devices;
    bool multi() const { return nets.size() > 1; }
    network &base() { return nets[0]; }
    void select(std::size_t k) {
        // A negative device stands for the CPU, where there is nothing to select.
        if (devices[k] >= 0) cuda_set_device(devices[k]);
    }
    // The replicas agree before a checkpoint is written from the base.
    void sync() {
        if (multi()) sync_networks(nets.data(), static_cast<int>(nets.size()), 0);
    }
    ~replicas() {
        // Each network is freed with its own device selected, because its GPU memory lives there.
        for (std::size_t k = nets.size(); k-- > 0;) {
            select(k);
            free_network(nets[k]);
        }
    }
};

// A contrastive network without a softmax or cost output trains its features alone: its top-k value is its
// contrastive loss, and its output needs no class count.
bool features_only(const network &net) {
    const layer &last = net.layers[net.n - 1];
    return net.contrastive && last.type != LAYER_SOFTMAX && last.type != LAYER_COST;
}

// Training reads one truth value per output.
void refuse_class_mismatch(const network &net, int classes, const char *cfgfile, const char *datacfg) {
    // Such a network has no class outputs to compare with the data file, so the check would refuse
    // it wrongly.
    if (features_only(net)) return;
    require_class_outputs(net, "classifier train", cfgfile, classes, datacfg);
}

// The top-k value of a contrastive network without a class output: its contrastive layer's loss / 100; 0 (one
// warning for the run) when it has none.
float contrastive_topk(const network &net, bool *warned) {
    // The first contrastive layer that has a loss array decides. Dividing by 100 offsets the
    // percentage print in the training loop, so a loss of 2.5 is kept as 0.025 and shown as 2.50.
    for (int i = 0; i < net.n; ++i)
        if (net.layers[i].type == LAYER_CONTRASTIVE && net.layers[i].loss) return net.layers[i].loss[0] / 100.f;
    if (!*warned) {
        std::fprintf(stderr, " Warning: -topk on a contrastive network without a [contrastive] layer measures 0 \n");
        *warned = true;
    }
    return 0;
}

}  // namespace

// Collects the network's augmentation settings and the list into one job. The paths and labels are
// stored as bare pointers, so both arrays must outlive each load that uses them.
load_args classifier_training_job(const network &net, char **paths, int n, char **labels, int classes,
                                  int images_per_iteration, int dontuse_opencv, int show_imgs) {
    load_args args{};
    args.w = net.w;
    args.h = net.h;
    args.c = net.c;
    args.threads = 32;
    // A contrastive run uses at most half the batch as threads: batch 16 gives 8. Batch 1 would
    // give 0, which the next line raises to 1.
    if (net.contrastive && net.batch / 2 < args.threads) args.threads = net.batch / 2;
    if (args.threads < 1) args.threads = 1;
    args.hierarchy = net.hierarchy;
    args.contrastive = net.contrastive;
    args.flip = net.flip;
    args.blur = net.blur;
    args.mixup = net.mixup;
    args.label_smooth_eps = net.label_smooth_eps;
    args.angle = net.angle;
    args.aspect = net.aspect;
    args.exposure = net.exposure;
    args.saturation = net.saturation;
    args.hue = net.hue;
    args.min_crop = net.min_crop;
    args.max_crop = net.max_crop;
    // The longer side is taken, so a 320 x 224 network gets 320.
    args.crop_size = net.w > net.h ? net.w : net.h;
    args.dontuse_opencv = dontuse_opencv;
    args.show_imgs = show_imgs;
    args.paths = paths;
    // m is the length of the whole list, while n below is how many pictures one load delivers.
    args.m = n;
    args.labels = labels;
    args.classes = classes;
    args.n = images_per_iteration;
    args.type = DATA_CLASSIFICATION_AUGMENTED;
    return args;
}

void train_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, int *gpus, int ngpus,
                      int clear, int dontuse_opencv, int dont_show, int mjpeg_port, int calc_topk, int show_imgs,
                      const char *chart_path) {
    (void)mjpeg_port;  // no stream and no chart in this build
    (void)chart_path;
    list *options = read_data_cfg(datacfg);
    const char *backup = option_find_str(options, "backup", "/backup/");
    // Checked before any work: a folder that cannot take the checkpoints would otherwise end the run at its first
    // save, hours in.
    if (!backup_folder_writable(backup)) fatal_file_error(backup);
    // Without a device list there is exactly one replica, and its device is the CPU's -1.
    if (ngpus < 1 || !gpus) ngpus = 1;
    const int cpu = -1;
    const int *devices = gpus ? gpus : &cpu;
    // Set before any network is parsed, so that the parser already sees a CPU run.
    if (ngpus == 1 && devices[0] < 0) current_gpu_index = -1;

    char *stem = path_stem(cfgfile);
    std::printf("%s\n", stem);
    std::printf("%d\n", ngpus);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    // One seed is drawn here and set again before each parse, so all replicas draw the same random
    // numbers and start from equal weights.
    const unsigned seed = static_cast<unsigned>(qx_rand());
    replicas r;
    for (int k = 0; k < ngpus; ++k) {
        qx_srand(seed);
        r.devices.push_back(devices[k]);
        r.select(static_cast<std::size_t>(k));
        network n = parse_network_cfg(cfgfile);
        refuse_non_colour_network(n, cfgfile);
        if (weightfile && weightfile[0]) load_weights(&n, weightfile);
        // Has to follow load_weights, which can bring in the counters of an earlier run; cleared,
        // the training begins at iteration 0.
        if (clear) {
            *n.seen = 0;
            *n.current_iteration = 0;
        }
        // The rate grows with the number of devices: 0.001 on 4 devices becomes 0.004.
        n.learning_rate *= static_cast<float>(ngpus);
        r.nets.push_back(n);
    }
    r.select(0);
    // Leaves the shared replica seed behind, so the training's own random draws differ from run to
    // run.
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    network &net = r.base();

    // One load feeds all replicas: batch 32, 4 subdivisions and 2 devices make 256 pictures.
    const int images_per_iteration = net.batch * net.subdivisions * ngpus;
    std::printf("Learning Rate: %g, Momentum: %g, Decay: %g\n", static_cast<double>(net.learning_rate),
                static_cast<double>(net.momentum), static_cast<double>(net.decay));
    const char *label_list = option_find_str(options, "labels", "data/labels.list");
    const char *train_list = option_find_str(options, "train", "data/train.list");
    const int classes = option_find_int(options, "classes", 2, kPositiveInt);
    const int top = option_find_int(options, "top", 5, kPositiveInt);
    char topk_label[32];
    std::snprintf(topk_label, sizeof topk_label, "top%d", top);
    refuse_class_mismatch(net, classes, cfgfile, datacfg);
    const std::string truth_source =
        std::string("the data file ") + datacfg + " (classes=" + std::to_string(classes) + ")";
    require_trainable(net, "classifier train", cfgfile, {classes, truth_source.c_str()}, true);

    classifier_names names(label_list);
    // An unsupervised run passes no labels to the loader, so missing names do not matter to it.
    if (!net.unsupervised) require_class_names(names, label_list, classes, datacfg);
    list *plist = read_required_list(train_list);
    // The top-k checks measure over the validation list: checked now rather than at the first check, hours in.
    if (calc_topk && !features_only(net)) read_required_paths(option_find_str(options, "valid", "data/train.list"));
    char **paths = reinterpret_cast<char **>(list_to_array(plist));
    const int train_images = plist->size;
    std::printf("%d\n", train_images);
    require_a_readable_picture("classifier train", train_list, paths, train_images);

    classifier_loader load(true);
    // args refers to the loader's own member, so the assignment below configures the job that
    // start launches.
    load_args &args = load.args;
    args = classifier_training_job(net, paths, train_images, net.unsupervised ? nullptr : names.list(), classes,
                                   images_per_iteration, dontuse_opencv, (show_imgs && dont_show) ? 2 : show_imgs);
    // The first batch is already loading when the loop begins, since the loop opens with a wait.
    load.start();

    // -1 means no average yet; hours_left uses a negative value the same way.
    float avg_loss = -1;
    double hours_left = -1;
    double last_estimate = current_time_seconds();
    float topk = 0;
    const int start = get_current_batch(net);
    // All marks begin at the resumed iteration, so a run continued at 5000 writes its next "_last"
    // at 5100 or just after, not at once.
    int numbered_mark = start, last_mark = start, topk_mark = start;
    bool contrastive_warned = false;
    const int gpu_count = static_cast<int>(r.nets.size());

    // max_batches of 0 sets no limit, and the loop then has no end of its own.
    while (get_current_batch(net) < net.max_batches || net.max_batches == 0) {
        double time = current_time_seconds();
        // The finished batch is taken out before the next job starts, because start empties the
        // record the job writes into. The next batch then loads while this one trains.
        data train = load.wait();
        load.start();
        std::printf("Loaded: %lf seconds\n", current_time_seconds() - time);
        time = current_time_seconds();

        const float loss = r.multi() ? train_networks_multi_gpu(r.nets.data(), gpu_count, train, 4)
                                     : train_network(net, train);
        // The loss is checked before it enters the average and before this pass can save anything.
        stop_on_broken_loss(net, loss, get_current_batch(net));
        avg_loss = classifier_average_loss(avg_loss, loss);

        const int i = get_current_batch(net);
        // Computed from the last check on each pass, so moving topk_mark is all it takes to
        // schedule the next one.
        const int due = next_topk_iteration(topk_mark, train_images, net.batch, net.subdivisions, net.burn_in);
        if (i % 10 == 0 && calc_topk) {
            std::fprintf(stderr, "\n (next TOP%d calculation at %d iterations) ", top, due);
            // Nothing is shown until a check has produced a value above 0.
            if (topk > 0)
                std::fprintf(stderr, " Last accuracy TOP%d = %2.2f %% \n", top, static_cast<double>(topk) * 100);
        }
        // The last iteration is measured even when no check is due, so the run ends with a current
        // figure.
        if (calc_topk && (i >= due || i == net.max_batches)) {
            topk_mark = i;
            if (features_only(net)) {
                topk = contrastive_topk(net, &contrastive_warned);
            } else {
                topk = validate_classifier_single(datacfg, cfgfile, weightfile, &net, top);
            }
            std::printf("\n accuracy %s = %f \n", topk_label, static_cast<double>(topk));
        }

        const double now = current_time_seconds();
        // The time since the previous estimate covers the whole pass, including loading, checks
        // and saves. With 6000 iterations left on one device at 0.6 seconds each, that is 3600
        // seconds, or 1 hour.
        const double remaining = static_cast<double>((net.max_batches - i) / gpu_count) * (now - last_estimate) / 3600;
        // Each new estimate weighs only 1 percent, so a slow pass barely moves it: 10 hours and a
        // new value of 20 give 10.1.
        hours_left = hours_left < 0 ? remaining : 0.01 * remaining + 0.99 * hours_left;
        last_estimate = now;
        const uint64_t seen = *net.seen;
        // The second figure is passes over the list: 150000 pictures seen of 50000 print as 3.000.
        std::printf("%d, %.3f: %f, %f avg, %f rate, %lf seconds, %ld images, %f hours left\n", i,
                    static_cast<double>(seen) / (train_images > 0 ? train_images : 1), static_cast<double>(loss),
                    static_cast<double>(avg_loss), static_cast<double>(get_current_rate(net)),
                    current_time_seconds() - time, static_cast<long>(seen), hours_left);
        std::fflush(stdout);

        // Numbered files carry their iteration in the name, so each one is kept beside the earlier
        // ones.
        if (classifier_checkpoint_due(i, numbered_mark, 1000)) {
            numbered_mark = i;
            char numbered[32];
            std::snprintf(numbered, sizeof numbered, "_%d", i);
            // Only the base network is written, so the replicas must be brought together first or
            // the others' training would be missing from the file.
            r.sync();
            save_weights(net, checkpoint_name(backup, stem, numbered).c_str());
        }
        // This file keeps one name and is replaced about every 100 iterations, which bounds the
        // work lost when a run is interrupted.
        if (classifier_checkpoint_due(i, last_mark, 100)) {
            last_mark = i;
            r.sync();
            save_weights(net, checkpoint_name(backup, stem, "_last").c_str());
        }
        // The loop owns the batch from wait and frees it here; the one now loading is separate
        // memory.
        free_data(train);
    }
    r.sync();
    save_weights(net, checkpoint_name(backup, stem, "_final").c_str());
    // The loop always leaves one job in flight. It is joined and its batch freed before the loader
    // threads stop and before the paths it reads are released.
    free_data(load.wait());
    free_load_threads(args);
    report_replaced_pictures("classifier train");
    std::free(stem);
    // The array goes before the list, whose contents are the strings it points to. The names and
    // the replicas are released by their destructors on return.
    std::free(paths);
    free_list_contents(plist);
    free_list(plist);
    free_list_contents_kvp(options);
    free_list(options);
}
