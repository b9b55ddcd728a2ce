// The checks of what a command needs of its network, each ending in one refusal line and the fatal path.
#include "apps/app_network_fit.h"

#include <cstdio>
#include <string>

#include "core/fatal.h"
#include "network/layer_kinds.h"
#include "network/network.h"

namespace {

// " of <cfg>" for the refusal lines, or nothing when the caller does not know the cfg.
std::string of_cfg(const char *cfgfile) { return cfgfile ? std::string(" of ") + cfgfile : std::string(); }

// These heads count wherever they stand in the network. LAYER_DETECTION is kept out because
// require_detection_head accepts it only as the last layer and tests for it separately.
bool decodable_head(const layer &l) {
    return l.type == LAYER_VORN || l.type == LAYER_GAUSSIAN_VORN || l.type == LAYER_REGION;
}

bool loss_head(const layer &l) { return decodable_head(l) || l.type == LAYER_DETECTION; }

// A softmax with noloss set is answered here and never reaches the later tests, so a network whose
// only candidate is such a layer is refused by require_a_loss.
bool produces_loss(const layer &l) {
    if (l.type == LAYER_SOFTMAX) return !l.noloss;
    return l.type == LAYER_COST || l.type == LAYER_CONTRASTIVE || loss_head(l);
}

// The truth values a layer reads a picture when it trains (0: none), its section and why, for the refusal line.
struct truth_read {
    // 0 makes require_truth_width skip the layer.
    int values;
    const char *section;
    std::string why;
};

// The cases follow produces_loss: a kind of layer added there needs its width here too, or its
// truth rows go unchecked. A contrastive layer with detection set matches no case and falls
// through to the zero entry, so its width is not compared.
truth_read truth_values_read(const layer &l) {
    if (l.type == LAYER_SOFTMAX && !l.noloss) return {l.inputs, "softmax", "one per input"};
    if (l.type == LAYER_COST) return {l.inputs, "cost", "one per input"};
    if (l.type == LAYER_CONTRASTIVE && !l.detection)
        return {l.classes, "contrastive", "one per class: classes=" + std::to_string(l.classes)};
    if (loss_head(l)) return {l.truths, layer_type_to_string(l.type), "its box records"};
    return {0, "", ""};
}

// One layer with a loss anywhere is enough; the message is reached only after the whole network
// has been searched.
void require_a_loss(const network &net, const char *command, const char *cfgfile) {
    for (int i = 0; i < net.n; ++i)
        if (produces_loss(net.layers[i])) return;
    fatal_message("%s: the network%s produces no loss: it has no [cost], [softmax], [contrastive] or detection layer "
                  "([vorn], [Gaussian_vorn], [region], [detection]), so training could not change it",
                  command, of_cfg(cfgfile).c_str());
}

// The truth values a picture the device steps stage: the last layer's truths, else one per output.
int staged_truth_width(const network &net) {
    // The network must have at least one layer. A last layer with truths 0 and a network output of
    // 10 values gives a width of 10.
    const layer &last = net.layers[net.n - 1];
    return last.truths ? last.truths : get_network_output_size(net);
}

// Compares one data width with what the device copies and with what each layer reads. The first
// mismatch ends the run.
void require_truth_width(const network &net, const char *command, const char *cfgfile, truth_rows rows) {
    const int staged = staged_truth_width(net);
    // A caller that passes width 0, as training_setup does, takes the network's own width. The
    // device check then cannot fail, and the loop still catches layers that disagree with the last
    // one: if the last layer has 150 truths, an earlier head that reads 90 is refused.
    const int width = rows.width > 0 ? rows.width : staged;
    const char *source = rows.source ? rows.source : "the training data";
    // On a device the step copies rows of the network's width from the data's, and the layers read the copy.
    if (net.gpu_index >= 0 && staged != width)
        fatal_message("%s: on a GPU the network of %s takes truth rows of %d values a picture (its last layer's), but %s "
                      "gives %d",
                      command, cfgfile ? cfgfile : "the trainer", staged, source, width);
    // Earlier layers are checked as well as the last, since they read the same truth row. With
    // data rows of 8 values, a contrastive layer with classes=1000 is refused, and the line names
    // both 1000 and 8.
    for (int i = 0; i < net.n; ++i) {
        const truth_read read = truth_values_read(net.layers[i]);
        if (read.values == 0 || read.values == width) continue;
        fatal_message("%s: layer %d ([%s]) of %s reads %d truth values a picture (%s), but %s gives %d", command, i,
                      read.section, cfgfile ? cfgfile : "the network", read.values, read.why.c_str(), source,
                      width);
    }
}

}  // namespace

void require_detection_head(const network &net, const char *command, const char *cfgfile) {
    for (int i = 0; i < net.n; ++i)
        if (decodable_head(net.layers[i])) return;
    // Reached only when no head that counts at any position was found, so a [detection] layer in
    // the middle of the network does not pass.
    const layer &last = net.layers[net.n - 1];
    if (last.type == LAYER_DETECTION) return;
    fatal_message("%s: the network%s has no detection head ([vorn], [Gaussian_vorn], [region], or [detection] as its "
                  "last layer); its last layer is %s with %d outputs",
                  command, of_cfg(cfgfile).c_str(), layer_type_to_string(last.type), last.outputs);
}

void require_class_outputs(const network &net, const char *command, const char *cfgfile, int classes,
                           const char *datacfg) {
    const layer &last = net.layers[net.n - 1];
    // The network's output size passes over a last cost layer, so that layer's own size has to be
    // compared separately. With classes=10, a cost layer of 12 after a layer of 10 gives outputs
    // 10, yet the run is refused and the message reports 12.
    const bool class_layer = last.type == LAYER_SOFTMAX || last.type == LAYER_COST;
    if (class_layer && last.outputs != classes) {
        std::printf("\n Error: num of filters = %d in the last conv-layer in cfg-file doesn't match to classes = %d in "
                    "data-file \n",
                    last.outputs, classes);
    }
    const int outputs = get_network_output_size(net);
    if (outputs != classes || (class_layer && last.outputs != classes))
        fatal_message("%s: the network%s gives %d outputs but the data file %s has classes=%d (one output per class)",
                      command, of_cfg(cfgfile).c_str(), class_layer ? last.outputs : outputs, datacfg, classes);
    // By now outputs equals classes, so a tree that passes also has one node per class of the data
    // file.
    if (net.hierarchy && net.hierarchy->node_count != outputs)
        fatal_message("%s: the class tree%s has %d nodes but the network gives %d outputs (one per node)", command,
                      of_cfg(cfgfile).c_str(), net.hierarchy->node_count, outputs);
}

void require_output_count(const network &net, const char *command, const char *cfgfile, int needed,
                          const char *what) {
    const int outputs = get_network_output_size(net);
    if (outputs == needed) return;
    fatal_message("%s: the network%s gives %d outputs; %s needs %d (one per %s)", command, of_cfg(cfgfile).c_str(),
                  outputs, command, needed, what);
}

void require_output_picture(const network &net, const char *command, const char *cfgfile, int w, int h, int c) {
    const image out = get_network_image(net);
    // A size of 0 or less in one dimension means there is no picture. This is tested before the
    // comparison, because a wanted size of 0 would otherwise accept it.
    if (out.w <= 0 || out.h <= 0 || out.c <= 0) {
        const layer &last = net.layers[net.n - 1];
        fatal_message("%s: the network%s gives no output picture (its last layer is %s with %d outputs)", command,
                      of_cfg(cfgfile).c_str(), layer_type_to_string(last.type), last.outputs);
    }
    // Each dimension is waived on its own: w=0, h=0, c=3 accepts 64 x 48 x 3 and refuses 64 x 48 x
    // 1.
    const bool fits = (w == 0 || out.w == w) && (h == 0 || out.h == h) && (c == 0 || out.c == c);
    if (fits) return;
    // With width and height both free, only the channel count can have failed, so the line names
    // channels alone rather than a wanted size of 0 x 0.
    if (w == 0 && h == 0)
        fatal_message("%s: the output picture%s is %d x %d x %d; %s needs %d channel%s, not %d", command,
                      of_cfg(cfgfile).c_str(), out.w, out.h, out.c, command, c, c == 1 ? "" : "s", out.c);
    fatal_message("%s: the output picture%s is %d x %d x %d; %s needs %d x %d x %d", command, of_cfg(cfgfile).c_str(),
                  out.w, out.h, out.c, command, w, h, c);
}

void require_trainable(const network &net, const char *command, const char *cfgfile, truth_rows rows,
                       bool until_stopped) {
    // The loss comes first, so a network that cannot learn at all is refused for that reason and
    // not for a truth width or a missing max_batches.
    require_a_loss(net, command, cfgfile);
    require_truth_width(net, command, cfgfile, rows);
    if (!until_stopped && net.max_batches <= 0)
        fatal_message("%s: the [net] section%s sets no max_batches (it is %d): there would be no iteration to train, "
                      "only untrained weights to save",
                      command, of_cfg(cfgfile).c_str(), net.max_batches);
}
