/* Network records: the layer, the network, the per-pass state and the detection record, with the enumerations
   shared by the parser, the layers and the kernels. Records are flat and trivially copyable: copies share the
   arrays inside them by design. */
#ifndef QUILLAX_NETWORK_H
#define QUILLAX_NETWORK_H

#include <stddef.h>
#include <stdint.h>
#include "quillax/export.h"
#include "quillax/types.h"

QX_EXTERN_C_BEGIN

/* Layer kinds. The values are part of the cfg vocabulary; 26, 30, 34 and 35 are unused. */
typedef enum LAYER_TYPE {
    LAYER_CONVOLUTIONAL = 0,
    LAYER_DECONVOLUTIONAL = 1,
    LAYER_CONNECTED = 2,
    LAYER_MAXPOOL = 3,
    LAYER_LOCAL_AVGPOOL = 4,
    LAYER_SOFTMAX = 5,
    LAYER_DETECTION = 6,
    LAYER_DROPOUT = 7,
    LAYER_CROP = 8,
    LAYER_ROUTE = 9,
    LAYER_COST = 10,
    LAYER_NORMALIZATION = 11,
    LAYER_AVGPOOL = 12,
    LAYER_LOCAL = 13,
    LAYER_SHORTCUT = 14,
    LAYER_SCALE_CHANNELS = 15,
    LAYER_SAM = 16,
    LAYER_ACTIVATION = 17,
    LAYER_RNN = 18,
    LAYER_GRU = 19,
    LAYER_LSTM = 20,
    LAYER_CONV_LSTM = 21,
    LAYER_HISTORY = 22,
    LAYER_CRNN = 23,
    LAYER_BATCHNORM = 24,
    LAYER_NETWORK = 25,
    LAYER_REGION = 27,
    LAYER_VORN = 28,
    LAYER_GAUSSIAN_VORN = 29,
    LAYER_REORG = 31,
    LAYER_REORG_OLD = 32,
    LAYER_UPSAMPLE = 33,
    LAYER_EMPTY = 36,
    LAYER_BLANK = 37,
    LAYER_CONTRASTIVE = 38,
    LAYER_IMPLICIT = 39,
    LAYER_TYPE_COUNT /* one past the largest code, not a kind: the size of the table of kinds */
} LAYER_TYPE;
typedef LAYER_TYPE layer_type;

/* Learning-rate policies (network.policy). */
typedef enum learning_rate_policy {
    POLICY_CONSTANT = 0,
    POLICY_STEP = 1,
    POLICY_EXP = 2,
    POLICY_POLY = 3,
    POLICY_STEPS = 4,
    POLICY_SIGMOID = 5,
    POLICY_RANDOM = 6,
    POLICY_SGDR = 7
} learning_rate_policy;

/* Weighted shortcut: weight layout and normalization. */
typedef enum WEIGHTS_TYPE_T { WEIGHTS_NONE = 0, WEIGHTS_PER_FEATURE = 1, WEIGHTS_PER_CHANNEL = 2 } WEIGHTS_TYPE_T;
typedef enum WEIGHTS_NORMALIZATION_T {
    NORMALIZATION_NONE = 0,
    NORMALIZATION_RELU = 1,
    NORMALIZATION_SOFTMAX = 2
} WEIGHTS_NORMALIZATION_T;

/* Passed through by the paired-half GPU activations; no member changes what they compute. */
typedef enum BINARY_ACTIVATION { MULT = 0, ADD = 1, SUB = 2, DIV = 3 } BINARY_ACTIVATION;

/* Box loss / overlap measure of the detection heads. */
typedef enum IOU_LOSS { IOU = 0, GIOU = 1, MSE = 2, DIOU = 3, CIOU = 4 } IOU_LOSS;

/* Suppression criterion of the detection heads. */
typedef enum NMS_KIND { NMS_DEFAULT = 0, NMS_GREEDY = 1, NMS_DIOU = 2, NMS_CORNERS = 3 } NMS_KIND;

/* Point that a Gaussian head's x and y predict. */
typedef enum VORN_POINT { POINT_CENTER = 1, POINT_LEFT_TOP = 2, POINT_RIGHT_BOTTOM = 4 } VORN_POINT;

/* Error kind of the cost layer; 2 and 3 have no name. */
typedef enum COST_TYPE { COST_SSE = 0, COST_MASKED = 1, COST_SMOOTH = 4 } COST_TYPE;

struct layer;
struct network;
struct network_state;
struct tree;

typedef void (*layer_op_t)(struct layer, struct network_state);
typedef void (*layer_update_op_t)(struct layer, int batch, float learning_rate, float momentum, float decay);
typedef void (*layer_update_gpu_op_t)(struct layer, int batch, float learning_rate, float momentum, float decay,
                                      float loss_scale);

/* One record for every layer kind. A kind's constructor starts from an all-zero record and sets what it uses. */
typedef struct layer {
    /* ---- kind, operation slots and building state ---- */
    int type;            /* LAYER_TYPE */
    int activation;      /* ACTIVATION */
    int lstm_activation; /* ACTIVATION */
    int cost_type;       /* COST_TYPE */
    layer_op_t forward;
    layer_op_t backward;
    layer_update_op_t update;
    layer_op_t forward_gpu;
    layer_op_t backward_gpu;
    layer_update_gpu_op_t update_gpu;
    struct layer *share_layer; /* borrowed: the layer whose parameters this one uses; it owns nothing then */
    int train;
    int avgpool;
    int batch_normalize; /* 0 off, 1 batch normalization, 2 cross-iteration */
    int shortcut;
    int batch;
    int dynamic_minibatch;
    int forced;
    int flipped;
    int inputs;
    int outputs;
    float mean_alpha;
    int nweights;
    int truths;

    /* ---- sizes and per-kind options ---- */
    int h, w, c;
    int out_h, out_w, out_c;
    int n;
    int max_boxes;
    int truth_size;
    int groups, group_id;
    int size;
    int side;
    int stride, stride_x, stride_y;
    int dilation;
    int antialiasing;
    int maxpool_depth, maxpool_zero_nonmax;
    float reverse;
    int coordconv;
    int spatial;
    int pad;
    int sqrt;
    int flip;
    int index;
    int scale_wh;
    int binary, xnor;
    int peephole;
    int use_bin_output;
    int keep_delta_gpu;
    int optimized_memory;
    int steps;
    int history_size;
    int bottleneck;
    float time_normalizer;
    int state_constrain;
    int hidden;
    int deform, grad_centr, sway, rotate, stretch, stretch_sway;
    float angle;
    float jitter, resize;
    float saturation, exposure, shift;
    float ratio;
    float learning_rate_scale;
    float clip;
    int focal_loss;
    float *classes_multipliers; /* owned */
    float label_smooth_eps;
    int noloss;
    int softmax;
    int classes;
    int detection; /* contrastive tied to a head: labels and class_ids belong to the head */
    int embedding_layer_id;
    float *embedding_output; /* owned */
    int embedding_size;
    int coords;
    int rescore;
    int noadjust;
    int *mask; /* owned */
    int total;
    float bflops;

    /* ---- optimizer ---- */
    int adam;
    float B1, B2, eps;
    int adam_step;

    /* ---- loss weights, thresholds and training switches ---- */
    float alpha, beta, kappa;
    float coord_scale, object_scale, noobject_scale, class_scale;
    int bias_match;
    float random;
    float ignore_thresh, truth_thresh, iou_thresh, thresh;
    int classfix;
    int assisted_excitation;
    int onlyforward;
    int stopbackward;
    int train_only_bn;
    int dont_update, burnin_update;
    int dontload;
    int dontloadscales;
    float temperature;
    float probability;
    float dropblock_size_rel;
    int dropblock_size_abs;
    int dropblock;
    float scale;
    int receptive_w, receptive_h, receptive_w_scale, receptive_h_scale;
    float dot;
    int absolute;
    int log;
    float mask_scale;
    int reorg;
    int track_history_size;
    float sim_thresh;
    int dets_for_track;
    int dets_for_show;
    float track_ciou_norm;

    /* ---- host arrays, counts and buffers (owned unless noted) ---- */
    char *cweights;
    int *indexes;
    int *input_layers, *input_sizes;
    float **layers_output, **layers_delta; /* the pointed-to arrays are borrowed */
    int weights_type;          /* WEIGHTS_TYPE_T */
    int weights_normalization; /* WEIGHTS_NORMALIZATION_T */
    int *map;
    float *rand;
    float *cost;
    int *labels, *class_ids; /* owned unless detection is set */
    int contrastive_neg_max;
    float *cos_sim, *exp_cos_sim, *p_constrastive;
    void *contrastive_params_gpu; /* device */
    float *state, *prev_state, *reset_state, *reset_state_delta;
    float *binary_weights;
    float *biases, *bias_updates;
    float *scales, *scale_updates;
    float *weights_ema, *biases_ema, *scales_ema;
    float *weights, *weight_updates;
    void *forward_cache; /* owned (borrowed with share_layer): what the host forward keeps between calls */

    /* ---- detection-head settings ---- */
    float scale_x_y;
    int objectness_smooth;
    int new_coords;
    int show_details;
    float max_delta;
    float uc_normalizer, iou_normalizer, obj_normalizer, cls_normalizer, delta_normalizer;
    int iou_loss;        /* IOU_LOSS */
    int iou_thresh_kind; /* IOU_LOSS */
    int nms_kind;        /* NMS_KIND */
    float beta_nms;
    int vorn_point; /* VORN_POINT */

    /* ---- binary (XNOR) convolution ---- */
    char *align_bit_weights_gpu; /* device */
    float *mean_arr_gpu;         /* device */
    char *repacked_input_gpu;    /* device */
    uint32_t *transposed_input_bits_gpu; /* device */
    int bit_input_size, align_weights_size, lda_align, new_lda, bit_align;
    unsigned char *align_bit_weights;
    float *mean_arr;

    /* ---- per-batch host buffers ---- */
    float *col_buffer; /* not released by free_layer */
    float *delta;
    float *output;
    float *activation_input;
    int delta_pinned, output_pinned;
    float *loss;
    float *squared, *norms;
    float *mean, *variance, *mean_delta, *variance_delta;
    float *rolling_mean, *rolling_variance;
    float *bn_input, *bn_normalized;
    float *m, *v;
    float *bias_m, *bias_v, *scale_m, *scale_v; /* not released by free_layer */

    /* ---- recurrent host arrays ---- */
    float *z_gate, *r_gate, *hidden_state;
    float *prev_state_cpu, *cell_state, *prev_cell_state;
    float *forget_gate, *input_gate, *output_gate, *candidate_gate, *gate_scratch;
    float *cell_history, *hidden_grad, *cell_grad, *cell_grad_carry, *prev_step_delta;
    float *saved_hidden_state, *saved_cell_state;
    float *binary_input;
    float *repacked_input;
    uint32_t *transposed_input_bits;

    /* ---- inner layers (heap records owned by this layer) ---- */
    struct layer *input_layer; /* RNN/CRNN input; the blur sub-layer of an anti-aliased layer */
    struct layer *self_layer;
    struct layer *output_layer;
    struct layer *input_z_layer, *state_z_layer;
    struct layer *input_r_layer, *state_r_layer;
    struct layer *input_h_layer, *state_h_layer;
    struct layer *uo, *wo, *vo;
    struct layer *uf, *wf, *vf;
    struct layer *ui, *wi, *vi;
    struct layer *ug, *wg;

    /* ---- tail: class tree, workspace and streams ---- */
    struct tree *softmax_tree;
    size_t workspace_size; /* bytes */
    int *indexes_gpu;
    int stream;
    int wait_stream;

    /* ---- device arrays (all null on the CPU path) ---- */
    float *state_gpu, *prev_state_gpu, *z_gate_gpu, *r_gate_gpu;
    float *reset_state_gpu, *reset_state_delta_gpu, *hidden_state_gpu;
    float *bottleneck_input_gpu, *bottleneck_delta_gpu;
    float *carried_hidden_state_gpu, *carried_cell_state_gpu;
    float *cell_state_gpu, *prev_cell_state_gpu;
    float *forget_gate_gpu, *input_gate_gpu, *output_gate_gpu, *candidate_gate_gpu, *gate_scratch_gpu;
    float *cell_history_gpu, *hidden_grad_gpu, *cell_grad_gpu, *cell_grad_carry_gpu, *prev_step_delta_gpu;
    float *saved_hidden_state_gpu, *saved_cell_state_gpu;
    float *m_gpu, *v_gpu;
    float *bias_m_gpu, *scale_m_gpu, *bias_v_gpu, *scale_v_gpu; /* not released by free_layer */
    float *binary_input_gpu, *binary_weights_gpu;
    float *fused_shortcut_in_gpu, *fused_shortcut_out_gpu; /* borrowed */
    float *mean_gpu, *variance_gpu, *cbn_mean_avg_gpu, *cbn_variance_avg_gpu;
    float *mean_delta_gpu, *variance_delta_gpu, *rolling_variance_gpu, *rolling_mean_gpu;
    float *col_buffer_gpu; /* not released by free_layer */
    float *bn_input_gpu, *bn_normalized_gpu;
    float *weights_gpu, *weight_updates_gpu; /* borrowed from share_layer when set */
    float *weight_deform_gpu;
    float *biases_gpu, *bias_updates_gpu, *scales_gpu, *scale_updates_gpu;
    float *antialiasing_input_gpu;
    float *output_gpu;
    float *output_avg_gpu;
    float *activation_input_gpu;
    float *loss_gpu; /* not released by free_layer */
    float *delta_gpu;
    float *rand_gpu;
    float *dropblock_scale; /* pinned host */
    float *dropblock_scale_gpu;
    float *squared_gpu, *norms_gpu;
    float *truth_mask_gpu, *avg_activation_gpu;
    int *input_sizes_gpu;
    float **layers_output_gpu, **layers_delta_gpu;
} layer;

/* The whole network. Counters that every copy must share live in heap cells behind pointers. */
typedef struct network {
    /* ---- layers and shared counters ---- */
    int n;
    int batch;
    uint64_t *seen;
    float *badlabels_reject_threshold;
    float *delta_rolling_max, *delta_rolling_avg, *delta_rolling_std;
    int weights_reject_freq;
    int equidistant_point;
    float badlabels_rejection_percentage;
    float num_sigmas_reject_badlabels;
    float ema_alpha;
    int *current_iteration;
    float loss_scale;
    int subdivisions;
    layer *layers;
    float *output; /* borrowed */
    int policy;    /* learning_rate_policy */
    int benchmark_layers;
    int *total_bbox, *rewritten_bbox;

    /* ---- optimizer and learning-rate schedule ---- */
    float learning_rate, learning_rate_min;
    int sgdr_cycle, sgdr_mult;
    float momentum, decay;
    float gamma, scale, power;
    int time_steps;
    int step;
    int max_batches;
    int num_boxes, train_images_count;
    float *seq_scales, *scales;
    int *steps;
    int num_steps;
    int burn_in;
    int cudnn_half;
    int adam;
    float B1, B2, eps;

    /* ---- input size and data-loading settings ---- */
    int inputs;
    int outputs;
    int h, w, c;
    int max_crop, min_crop;
    int flip, gaussian_noise, blur, mixup;
    float label_smooth_eps;
    int resize_step;
    int attention;
    int adversarial;
    float adversarial_lr;
    float max_chart_loss;
    int letter_box, mosaic_bound, contrastive, contrastive_jit_flip, contrastive_color, unsupervised;
    float angle, aspect, exposure, saturation, hue;
    int track, augment_speed;
    int sequential_subdivisions;
    int initial_sequential_subdivisions;
    int current_subdivision;
    int try_fix_nan;

    /* ---- device, workspace and memory ---- */
    int gpu_index; /* negative: the CPU path, no CUDA call */
    struct tree *hierarchy; /* borrowed */
    float *workspace;
    float *predict_input_gpu;
    float *predict_input_pinned;
    int predict_input_is_pinned;
    float **train_input_gpu, **train_truth_gpu;
    float **half_input_gpu, **half_output_gpu;
    size_t *half_input_size, *half_output_size;
    int wait_stream;
    int use_cuda_graph;
    int *graph_captured;
    float *shared_delta_gpu, *shared_state_delta_gpu;
    size_t max_delta_gpu_size;
    int optimized_memory;
    int dynamic_minibatch;
    size_t workspace_size_limit; /* bytes */
    int allocated_batch; /* the batch the layer arrays were allocated for; set_batch_network never goes above it */
} network;

/* What every layer operation receives besides its own record. */
typedef struct network_state {
    float *truth;
    float *input;
    float *delta;
    float *workspace;
    int train;
    int index;
    network net;
} network_state;

/* One candidate object found by a detection head. */
typedef struct detection {
    box bbox;
    int classes;
    int best_class;
    float *prob;
    float *mask;
    float objectness;
    int sort_class;
    float *uncertainty;
    int point_kind;
    float *embeddings;
    int embedding_size;
    float sim;
    int track_id;
} detection;

/* The detections of one batch item. */
typedef struct detection_batch {
    int num;
    detection *dets;
} detection_batch;

/* Which loader a loading job runs (load_args.type); codes 2, 10 and 11 load nothing. */
typedef enum DATA_TYPE {
    DATA_CLASSIFICATION_AUGMENTED = 0,
    DATA_DETECTION = 1,
    DATA_REGION = 3,
    DATA_IMAGE = 4,
    DATA_COMPARE = 5,
    DATA_WRITING = 6,
    DATA_SWAG = 7,
    DATA_TAG = 8,
    DATA_CLASSIFICATION = 9,
    DATA_SUPER = 12,
    DATA_LETTERBOX = 13
} DATA_TYPE;

/* One loading job: what to load, at which size, with which augmentation, and where to store the result. The job
   owns none of the arrays it points to. The reserved fields are read by no loader and stay zero. */
typedef struct load_args {
    int threads;
    char **paths;
    char *path;
    int n;
    int m;
    char **labels;
    int h;
    int w;
    int c;
    int out_w;
    int out_h;
    int reserved0, reserved1;
    int num_boxes;
    int truth_size;
    int min_crop;
    int max_crop;
    int crop_size;
    int classes;
    int reserved2;
    int scale;
    int reserved3, reserved4;
    int mini_batch;
    int track;
    int augment_speed;
    int letter_box;
    int mosaic_bound;
    int show_imgs;
    int dontuse_opencv;
    int contrastive;
    int contrastive_jit_flip;
    int contrastive_color;
    float jitter;
    float resize;
    int flip;
    int gaussian_noise;
    int blur;
    int mixup;
    float label_smooth_eps;
    float angle;
    float aspect;
    float saturation;
    float exposure;
    float hue;
    data *d;
    image *im;
    image *resized;
    int type; /* DATA_TYPE */
    struct tree *hierarchy;
} load_args;

/* ---- exported network functions ---- */
QX_API network *load_network(char *cfg, char *weights, int clear);
QX_API network *load_network_custom(char *cfg, char *weights, int clear, int batch);
QX_API void free_network(network net);
QX_API void free_network_ptr(network *net);
/* Runs the network on input (its inputs floats per image, batch images) and returns the network's output. On the
   CPU a layer whose output only the next layer reads may hand it over where that layer wants it (a convolution into
   the shortcut after it, a route's inputs into the route's array): such a layer's own output array is then not
   written by the pass. Nor are what only training reads (gradients, the activations' kept inputs). */
QX_API float *network_predict(network net, float *input);
QX_API float *network_predict_ptr(network *net, float *input);
QX_API int network_width(network *net);
QX_API int network_height(network *net);
QX_API layer *get_network_layer(network *net, int i);
QX_API void fuse_conv_batchnorm(network net);
QX_API void calculate_binary_weights(network net);
QX_API void free_layer(layer l);
QX_API void free_layer_custom(layer l, int flag);
/* A zeroed loading job carrying the network's input size and augmentation settings. */
QX_API load_args get_base_args(network *net);
/* Clears the recurrent state of batch item 0 of every recurrent layer. */
QX_API void reset_rnn(network *net);

QX_EXTERN_C_END

#endif
