// A region-detector trainer on the VOC list "data/voc.0712.trainval", with the small trainers' shape; no command
// word reaches it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/app_lists.h"
#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/small_apps.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/data.h"

namespace {
// Trains a region detector from a VOC list and keeps its weights under "backup/". run_voc_trainer
// reads the command line and calls train_voc_trainer, which starts a background load and lets
// run_counted_steps drive the steps; this function is passed along as the callback that saves the
// weights when an iteration is due.
void save_voc_trainer_checkpoint(network net, const char *stem, int i) {
    if (voc_trainer_checkpoint_due(i)) save_weights(net, app_checkpoint("backup/", stem, "_", i, ".weights").c_str());
}
}  // namespace

void train_voc_trainer(const char *cfgfile, const char *weightfile) {
    training_setup t("voc train", cfgfile, weightfile, "backup/", nullptr, false);
    network &net = t.net;
    path_list plist("data/voc.0712.trainval");
    plist.require_a_readable_picture("voc train");
    // One load carries batch * subdivisions pictures: 8 and 8 make 64.
    background_load load(app_region_job(net, plist.paths(), plist.size(), net.batch * net.subdivisions));
    load.start();
    run_counted_steps(net, load, t.stem, save_voc_trainer_checkpoint);
    save_weights(net, app_checkpoint("backup/", t.stem, "_final.weights").c_str());
    // One more load is taken after the steps only to release its data; the final weights are
    // already saved.
    free_data(load.take());
    report_replaced_pictures("voc train");
}

int run_voc_trainer(int argc, char **argv) {
    app_line a;
    if (!read_app_line(argc, argv, &a)) return QX_EXIT_USAGE;
    if (!std::strcmp(a.subcommand, "train")) train_voc_trainer(a.cfg, a.weights);
    return QX_EXIT_OK;
}
