// The cfg reader, the [net] options, the network builder and the section readers of every layer kind.
#pragma once

#include <initializer_list>

#include "core/fatal.h"
#include "core/number_text.h"
#include "layers/layer_params.h"
#include "network/layer_kinds.h"
#include "quillax/network.h"

typedef struct list list;

// A count of a layer (its outputs, weights, ...) computed in 64 bits from the cfg's sizes: returned as int when
// it and batch times it fit the int range the layer record and its passes count in; otherwise a configuration
// error naming the section and what was counted.
int require_layer_count(const char *section, const char *what, long long per_image, int batch);
// The product of sizes read from a cfg, saturating at the largest long long instead of wrapping (negative factors
// give a negative product as usual), for the checks above.
long long count_product(std::initializer_list<long long> factors);

// A layer's device stream ("stream", "wait_stream"): one of the switchable streams, or -1 for the default one.
constexpr integer_range kLayerStreamRange{-1, 15};

// ---- cfg file ----
list *read_cfg(const char *filename);
int is_network_section(const cfg_section *section);
void free_section(cfg_section *section);
void parse_float_list(char *text, float *out, int n);

// ---- [net] options and building ----
learning_rate_policy get_policy(const char *name);
void parse_net_options(list *options, network *net);
network parse_network_cfg(const char *filename);
network parse_network_cfg_custom(const char *filename, int batch, int time_steps);
void propagate_train_only_bn(network net);

// ---- section readers (one per kind) ----
layer parse_convolutional(list *options, size_params params);
layer parse_local(list *options, size_params params);
layer parse_activation(list *options, size_params params);
layer parse_connected(list *options, size_params params);
layer parse_batchnorm(list *options, size_params params);
layer parse_implicit(list *options, size_params params, network net);
layer parse_rnn(list *options, size_params params);
layer parse_gru(list *options, size_params params);
layer parse_lstm(list *options, size_params params);
layer parse_conv_lstm(list *options, size_params params);
layer parse_history(list *options, size_params params);
layer parse_crnn(list *options, size_params params);
layer parse_crop(list *options, size_params params);
layer parse_cost(list *options, size_params params);
layer parse_region(list *options, size_params params);
layer parse_vorn(list *options, size_params params);
layer parse_gaussian_vorn(list *options, size_params params);
layer parse_detection(list *options, size_params params);
layer parse_softmax(list *options, size_params params);
layer parse_contrastive(list *options, size_params params);
layer parse_normalization(list *options, size_params params);
layer parse_maxpool(list *options, size_params params);
layer parse_local_avgpool(list *options, size_params params);
layer parse_reorg(list *options, size_params params);
layer parse_reorg_old(list *options, size_params params);
layer parse_avgpool(list *options, size_params params);
layer parse_route(list *options, size_params params);
layer parse_upsample(list *options, size_params params, network net);
layer parse_shortcut(list *options, size_params params, network net);
layer parse_contrastive(list *options, size_params params, network net);
layer parse_scale_channels(list *options, size_params params, network net);
layer parse_sam(list *options, size_params params, network net);
layer parse_dropout(list *options, size_params params);

// ---- constructors of kinds built in their own modules (detection heads, recurrent layers) ----
// Declared here so that the builder's interface is complete; a kind whose row has no reader yet is refused by the
// builder with a configuration error.
layer make_vorn_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes);
layer make_gaussian_vorn_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes);
layer make_region_layer(int batch, int w, int h, int n, int classes, int coords, int max_boxes);
layer make_detection_layer(int batch, int inputs, int n, int side, int classes, int coords, int rescore);
layer make_rnn_layer(int batch, int inputs, int hidden, int outputs, int steps, ACTIVATION activation,
                     int batch_normalize, int log);
layer make_gru_layer(int batch, int inputs, int outputs, int steps, int batch_normalize);
layer make_lstm_layer(int batch, int inputs, int outputs, int steps, int batch_normalize);
layer make_conv_lstm_layer(int batch, int h, int w, int c, int output_filters, int groups, int steps, int size,
                           int stride, int dilation, int pad, ACTIVATION activation, int batch_normalize,
                           int peephole, int xnor, int bottleneck, int train);
layer make_history_layer(int batch, int h, int w, int c, int history_size, int steps, int train);
layer make_crnn_layer(int batch, int h, int w, int c, int hidden_filters, int output_filters, int groups,
                      int steps, int size, int stride, int dilation, int pad, ACTIVATION activation,
                      int batch_normalize, int xnor, int train);
