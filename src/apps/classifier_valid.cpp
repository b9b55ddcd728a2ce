// Measuring a trained classifier on the data file's "valid" list: one centre crop, ten crops, the whole picture,
// several scales with their mirrors, or batches through the loader; and "test", the raw outputs of every picture.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/classifier.h"
#include "apps/classifier_support.h"
#include "apps/detector_support.h"
#include "core/list.h"
#include "core/matrix.h"
#include "core/option_list.h"
#include "core/random.h"
#include "core/tree.h"
#include "core/utils.h"
#include "data/data.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/data.h"

namespace {

// The data-file keys every measure reads, the names and the paths of the list.
struct measure_setup {
    // The struct owns options, plist and the paths array; label_list and leaves are borrowed and
    // not freed here, so they should not be used once the struct is gone.
    list *options = nullptr;
    list *plist = nullptr;
    char **paths = nullptr;
    int m = 0, classes = 0, k = 0;
    const char *label_list = nullptr;
    const char *leaves = nullptr;
    measure_setup(const char *datacfg, const char *list_key, const char *list_default, int k_given) {
        options = read_data_cfg(datacfg);
        label_list = option_find_str(options, "labels", "data/labels.list");
        leaves = option_find(options, "leaves");
        const char *valid_list = option_find_str(options, list_key, list_default);
        classes = option_find_int(options, "classes", 2, kPositiveInt);
        const int top = option_find_int(options, "top", 1, kPositiveInt);
        // A positive k_given overrides the data file's "top". The result is then held at the class
        // count: with 2 classes and top 5, k becomes 2, since a top 5 of two classes could not
        // miss.
        k = k_given > 0 ? k_given : top;
        if (k > classes) k = classes;
        plist = read_required_list(valid_list);
        paths = reinterpret_cast<char **>(list_to_array(plist));
        m = plist->size;
    }
    ~measure_setup() {
        // Three separate releases: the pointer array from list_to_array, then the path strings the
        // list holds, then the list itself. No path may be used after this.
        std::free(paths);
        free_list_contents(plist);
        free_list(plist);
        free_list_contents_kvp(options);
        free_list(options);
    }
    // A copy would hold the same raw pointers and its destructor would free them a second time.
    measure_setup(const measure_setup &) = delete;
    measure_setup &operator=(const measure_setup &) = delete;
};

// Index i counts from 0, so i + 1 pictures have been scored: 3 hits at i = 3 print 0.75. No line
// end is printed; the caller chooses between overwriting the line and starting a new one.
void print_running(const char *lead, int i, const topk_hits &hits, int k) {
    const float seen = static_cast<float>(i + 1);
    std::printf("%s%d: top 1: %f, top %d: %f", lead, i, static_cast<double>(hits.top1 / seen), k,
                static_cast<double>(hits.topk / seen));
}

// Changes the scores in place, so it has to run before they are ranked or summed. A network
// without a class tree keeps its scores as they are.
void adjust_through_tree(const network &net, float *scores) {
    if (net.hierarchy) tree_propagate_predictions(scores, get_network_output_size(net), net.hierarchy, 1);
}

// The batch fields of a borrowed network: set to 1 for a measure and put back afterwards. Nothing is reallocated,
// so a training network keeps the arrays and the workspace its next step uses.
class single_batch_borrow {
public:
    // The old batch of the network and of every layer is stored before being overwritten. The
    // destructor restores them by index, so the layer count must not change while the borrow
    // lives.
    explicit single_batch_borrow(network *net) : net_(net), batch_(net->batch) {
        for (int i = 0; i < net->n; ++i) layer_batches_.push_back(net->layers[i].batch);
        net->batch = 1;
        for (int i = 0; i < net->n; ++i) net->layers[i].batch = 1;
    }
    ~single_batch_borrow() {
        net_->batch = batch_;
        for (int i = 0; i < net_->n; ++i) net_->layers[i].batch = layer_batches_[static_cast<std::size_t>(i)];
    }
    // Two owners of the same saved values would restore them at two different times, so copying is
    // ruled out.
    single_batch_borrow(const single_batch_borrow &) = delete;
    single_batch_borrow &operator=(const single_batch_borrow &) = delete;

private:
    network *net_;
    int batch_;
    std::vector<int> layer_batches_;
};

void seed_from_clock() { qx_srand(static_cast<unsigned>(std::time(nullptr))); }

}  // namespace

// Returns the top-k hits as a fraction of the list. A caller that passes net has its own network
// measured in place and keeps it; with a null net, one is loaded from the two files and freed at
// the end. A k of 0 or less leaves the choice to the data file.
float validate_classifier_single(const char *datacfg, const char *cfgfile, const char *weightfile, network *net,
                                 int k) {
    seed_from_clock();
    network own{};
    if (!net) own = load_detector_network(cfgfile, weightfile);
    network &use = net ? *net : own;
    refuse_non_colour_network(use, cfgfile);
    float accuracy = 0;
    {
        // The inner block ends the borrow before free_network below, because its destructor still
        // writes to the network's layers.
        single_batch_borrow borrow(&use);
        measure_setup s(datacfg, "valid", "data/train.list", k);
        require_class_outputs(use, "classifier valid", cfgfile, s.classes, datacfg);
        // Leaf marks need both a "leaves" entry in the data file and a class tree in the network;
        // with either one absent the step is skipped.
        if (s.leaves && use.hierarchy) mark_tree_leaves(use.hierarchy, s.leaves);
        classifier_names names(s.label_list);
        require_class_names(names, s.label_list, s.classes, datacfg);
        const int scored = ranked_classes(s.classes, get_network_output_size(use));
        std::printf(" TOP calculation...\n");
        topk_hits hits;
        for (int i = 0; i < s.m; ++i) {
            // The running line of the picture before is still open.
            const int truth = measured_truth_class(s.paths[i], names, s.classes, i > 0 ? "\n" : "");
            image im = load_image_color(s.paths[i], 0, 0);
            image crop = centre_crop(im, use.w, use.w, use.h);
            float *pred = network_predict(use, crop.data);
            adjust_through_tree(use, pred);
            free_image(crop);
            free_image(im);
            hits.count(rank_scores(pred, scored, s.k), truth);
            // For a borrowed network the carriage return keeps rewriting one line; a standalone
            // run starts a new line per picture.
            print_running(net ? "\r" : "\n", i, hits, s.k);
        }
        std::fflush(stdout);
        // Computed inside the block because the path count goes away with s.
        accuracy = hits.topk / static_cast<float>(s.m);
    }
    // Just the network loaded here is freed; one passed in still belongs to the caller.
    if (!net) free_network(own);
    return accuracy;
}

namespace {

// A measure that sums the scores of several looks at each picture, then ranks the sum.
template <typename Looks>
void validate_summed(const char *word, const char *datacfg, const char *cfgfile, const char *weightfile,
                     Looks looks) {
    // looks(net, path, add) runs the network as often as it likes on one picture and calls add
    // after each pass. The total is not divided by the number of looks, because dividing every
    // class by the same number would not change the ranking.
    seed_from_clock();
    network net = load_detector_network(cfgfile, weightfile);
    refuse_non_colour_network(net, cfgfile);
    {
        measure_setup s(datacfg, "valid", "data/train.list", 0);
        require_class_outputs(net, word, cfgfile, s.classes, datacfg);
        classifier_names names(s.label_list);
        require_class_names(names, s.label_list, s.classes, datacfg);
        const int scored = ranked_classes(s.classes, get_network_output_size(net));
        topk_hits hits;
        // At least one element, so that sum.data() points at real storage even when no class is
        // scored.
        std::vector<float> sum(static_cast<std::size_t>(scored > 0 ? scored : 1));
        for (int i = 0; i < s.m; ++i) {
            const int truth = measured_truth_class(s.paths[i], names, s.classes);
            // The buffer is reused from picture to picture; without this reset the scores of
            // earlier pictures would leak into the ranking.
            std::fill(sum.begin(), sum.end(), 0.f);
            // Copies the values out at once, so the next pass may overwrite the network's output.
            // Two looks of (.6, .4) and (.1, .9) add up to (.7, 1.3), and class 1 ranks first
            // although the first look preferred class 0.
            auto add = [&](const float *pred) {
                for (int j = 0; j < scored; ++j) sum[static_cast<std::size_t>(j)] += pred[j];
            };
            looks(net, s.paths[i], add);
            hits.count(rank_scores(sum.data(), scored, s.k), truth);
            print_running("", i, hits, s.k);
            std::printf("\n");
        }
    }
    free_network(net);
}

}  // namespace

void validate_classifier_10(const char *datacfg, const char *cfgfile, const char *weightfile) {
    validate_summed("classifier valid10", datacfg, cfgfile, weightfile, [](network &net, const char *path, auto &add) {
        const int w = net.w, h = net.h;
        image im = load_image_color(path, w + 32, h + 32);
        static const int offsets[5][2] = {{-32, -32}, {32, -32}, {0, 0}, {-32, 32}, {32, 32}};
        // Two rounds of five offsets give the ten looks that are summed for one picture.
        for (int mirrored = 0; mirrored < 2; ++mirrored) {
            // The loaded picture itself is mirrored once, after the first five crops, so the other
            // five are cut from the mirrored pixels. It need not be turned back, as it is freed
            // after this loop.
            if (mirrored) flip_image(im);
            for (const auto &o : offsets) {
                image crop = crop_image(im, o[0], o[1], w, h);
                float *pred = network_predict(net, crop.data);
                adjust_through_tree(net, pred);
                add(pred);
                free_image(crop);
            }
        }
        free_image(im);
    });
}

void validate_classifier_full(const char *datacfg, const char *cfgfile, const char *weightfile) {
    // Kept outside the lambda because it must outlive one picture: resize_network changes the
    // network between pictures, and reading net.w again would scale each picture by the shape of
    // the one before.
    int size = 0;
    validate_summed("classifier validfull", datacfg, cfgfile, weightfile, [&size](network &net, const char *path, auto &add) {
        if (size == 0) size = net.w;
        image im = load_image_color(path, 0, 0);
        image resized = resize_min(im, size);
        // The network has to take the picture's size before predicting, so that its input length
        // matches resized.data.
        resize_network(&net, resized.w, resized.h);
        float *pred = network_predict(net, resized.data);
        adjust_through_tree(net, pred);
        add(pred);
        // resize_min may hand back the same pixels when no scaling is needed; the pointer
        // comparison avoids freeing them twice.
        if (resized.data != im.data) free_image(resized);
        free_image(im);
    });
}

void validate_classifier_multi(const char *datacfg, const char *cfgfile, const char *weightfile) {
    validate_summed("classifier validmulti", datacfg, cfgfile, weightfile,
                    [](network &net, const char *path, auto &add) {
        static const int scales[] = {224, 288, 320, 352, 384};
        image im = load_image_color(path, 0, 0);
        // Five scales, each seen plain and mirrored, add ten score arrays to the sum of one
        // picture.
        for (int scale : scales) {
            image r = resize_min(im, scale);
            // Repeated for every scale, since the input shape depends on both the scale and the
            // picture's proportions.
            resize_network(&net, r.w, r.h);
            float *pred = network_predict(net, r.data);
            adjust_through_tree(net, pred);
            add(pred);
            // Mirrors r in place, so the plain pass has to come first.
            flip_image(r);
            add(network_predict(net, r.data));
            if (r.data != im.data) free_image(r);
        }
        free_image(im);
    });
}

void validate_classifier_crop(const char *datacfg, const char *cfgfile, const char *weightfile) {
    seed_from_clock();
    network net = parse_network_cfg(cfgfile);
    refuse_non_colour_network(net, cfgfile);
    if (weightfile && weightfile[0]) load_trained_weights(&net, weightfile);
    {
        measure_setup s(datacfg, "valid", "data/train.list", 0);
        require_class_outputs(net, "classifier validcrop", cfgfile, s.classes, datacfg);
        classifier_names names(s.label_list);
        require_class_names(names, s.label_list, s.classes, datacfg);
        const int scored = scored_classes(s.classes, net, names.count());
        // Stops here with a message when there are no paths or no classes, before a loader is
        // started on an empty range.
        if (s.m == 0 || scored == 0) {
            std::fprintf(stderr, "validcrop: nothing to measure (%d paths, %d classes)\n", s.m, scored);
        } else {
            const int parts = validcrop_parts(s.m);
            // Declared after s and names, so it is destroyed before them; its arguments point into
            // the path array and the label list that those two own.
            classifier_loader load(false);
            load.args.w = net.w;
            load.args.h = net.h;
            load.args.classes = scored;
            load.args.labels = names.list();
            load.args.m = 0;
            load.args.type = DATA_CLASSIFICATION;
            auto start_part = [&](int p) {
                // Cuts the list into contiguous ranges that leave no picture out and differ in
                // size by at most one. With 10 paths and 4 parts they are 0-2, 2-5, 5-7 and 7-10,
                // the end excluded. The product is formed in 64 bits because p * m can pass the
                // int range on a long list.
                const int from = static_cast<int>(static_cast<long long>(p) * s.m / parts);
                const int to = static_cast<int>(static_cast<long long>(p + 1) * s.m / parts);
                load.args.paths = s.paths + from;
                load.args.n = to - from;
                load.start();
            };
            start_part(0);
            float sum1 = 0, sumk = 0;
            // i is one ahead of the part being measured: it is both the index of the next part to
            // load and the number of parts finished, which is why the sums are divided by it.
            for (int i = 1; i <= parts; ++i) {
                double time = current_time_seconds();
                data val = load.wait();
                // The next part starts loading while the network measures this one. It has to
                // follow wait(), because start_part rewrites the arguments shared by all loads.
                // The last part has no successor.
                if (i != parts) start_part(i);
                std::printf("Loaded: %d images in %lf seconds\n", val.X.rows, current_time_seconds() - time);
                time = current_time_seconds();
                float *acc = network_accuracies(net, val, s.k);
                // The printed figures are means over parts, each part weighing the same: parts
                // with .5 and .7 show .6.
                sum1 += acc[0];
                sumk += acc[1];
                std::printf("%d: top 1: %f, top %d: %f, %lf seconds, %d images\n", i,
                            static_cast<double>(sum1 / static_cast<float>(i)), s.k,
                            static_cast<double>(sumk / static_cast<float>(i)), current_time_seconds() - time,
                            val.X.rows);
                free_data(val);
            }
        }
    }
    free_network(net);
}

void test_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, int layer_number) {
    (void)layer_number;
    seed_from_clock();
    network net = parse_network_cfg(cfgfile);
    refuse_non_colour_network(net, cfgfile);
    if (weightfile && weightfile[0]) load_trained_weights(&net, weightfile);
    // Both steps work on the weights, so they come after the weights file has been read.
    fuse_conv_batchnorm(net);
    calculate_binary_weights(net);
    {
        list *options = read_data_cfg(datacfg);
        const char *test_list = option_find_str(options, "test", "data/test.list");
        const int classes = option_find_int(options, "classes", 2, kPositiveInt);
        require_class_outputs(net, "classifier test", cfgfile, classes, datacfg);
        list *plist = read_required_list(test_list);
        char **paths = reinterpret_cast<char **>(list_to_array(plist));
        const int m = plist->size;
        classifier_loader load(false);
        load.args.w = net.w;
        load.args.h = net.h;
        load.args.classes = classes;
        load.args.m = 0;
        load.args.type = DATA_CLASSIFICATION;
        const int batch = net.batch > 0 ? net.batch : 1;
        // Asks for one batch from the given index, or for what is left: with 10 paths and a batch
        // of 4 the loads start at 0, 4 and 8, and the last asks for 2.
        auto start_at = [&](int first) {
            load.args.paths = paths + first;
            load.args.n = m - first < batch ? m - first : batch;
            load.start();
        };
        if (m > 0) start_at(0);
        // On each entry exactly one load is outstanding, started either before the loop or by the
        // pass before, so every wait() has a start to match.
        for (int done = 0; done < m;) {
            double time = current_time_seconds();
            data val = load.wait();
            const int rows = val.X.rows;
            // With no rows, done would not advance and the loop would not end.
            if (rows <= 0) break;
            // Started before predicting, so loading overlaps with the network's work. The time
            // printed next is therefore how long this loop was held up, not the full loading time.
            if (done + rows < m) start_at(done + rows);
            std::fprintf(stderr, "Loaded: %d images in %lf seconds\n", rows, current_time_seconds() - time);
            time = current_time_seconds();
            matrix pred = network_predict_data(net, val);
            for (int i = 0; i < pred.rows; ++i) {
                // Row i is paired with path done + i, so the loaded rows must be in list order.
                // Scores go to stdout and the timings to stderr, which lets the two be separated.
                std::printf("%s", paths[done + i]);
                for (int j = 0; j < pred.cols; ++j) std::printf("\t%g", static_cast<double>(pred.vals[i][j]));
                std::printf("\n");
            }
            free_matrix(pred);
            done += rows;
            std::fprintf(stderr, "%lf seconds, %d images, %d total\n", current_time_seconds() - time, rows, done);
            free_data(val);
        }
        // No load is outstanding once the loop has ended, so nothing is still reading these paths.
        std::free(paths);
        free_list_contents(plist);
        free_list(plist);
        free_list_contents_kvp(options);
        free_list(options);
    }
    free_network(net);
}
