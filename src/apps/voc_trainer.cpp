// A region-detector trainer on the VOC list "data/voc.0712.trainval", with the small trainers' shape; no command
// word reaches it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/small_apps.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/data.h"

void train_voc_trainer(const char *cfgfile, const char *weightfile) {
    training_setup t(cfgfile, weightfile, "backup/");
    network &net = t.net;
    float avg_loss = -1;
    const int imgs = net.batch * net.subdivisions;
    int i = static_cast<int>(*net.seen / imgs);
    path_list plist("data/voc.0712.trainval", true);
    const layer &last = net.layers[net.n - 1];
    load_args job{};
    job.w = net.w;
    job.h = net.h;
    job.paths = plist.paths();
    job.n = imgs;
    job.m = plist.size();
    job.classes = last.classes;
    job.jitter = last.jitter;
    job.num_boxes = last.side;
    job.type = DATA_REGION;
    background_load load(job);
    load.start();
    while (get_current_batch(net) < net.max_batches) {
        ++i;
        std::clock_t time = std::clock();
        data train = load.take();
        load.start();
        std::printf("Loaded: %lf seconds\n", static_cast<double>(std::clock() - time) / CLOCKS_PER_SEC);
        time = std::clock();
        float loss = train_network(net, train);
        avg_loss = running_loss(avg_loss, loss, .9f, true);
        std::printf("%d: %f, %f avg, %f rate, %lf seconds, %d images\n", i, static_cast<double>(loss),
                    static_cast<double>(avg_loss), static_cast<double>(get_current_rate(net)),
                    static_cast<double>(std::clock() - time) / CLOCKS_PER_SEC, i * imgs);
        if (voc_trainer_checkpoint_due(i))
            save_weights(net, app_checkpoint("backup/", t.stem, "_", i, ".weights").c_str());
        free_data(train);
    }
    save_weights(net, app_checkpoint("backup/", t.stem, "_final.weights").c_str());
}

int run_voc_trainer(int argc, char **argv) {
    if (count_positions(argc, argv) < 4) return print_app_usage(argv);
    if (!std::strcmp(argv[2], "train")) train_voc_trainer(argv[3], app_position(argc, argv, 4));
    return QX_EXIT_OK;
}
