// What a section reader of a layer kind receives: the input geometry of the layer being built, a copy of the
// network record, and its section of the cfg file. A kind's reader can therefore live in the kind's own module,
// beside the constructor whose options it reads.
#pragma once

#include "quillax/network.h"

typedef struct list list;

// By value: the input geometry of the layer being built and a copy of the network record (whose `layers` array
// is the one the builder fills, so a reader sees every earlier layer).
typedef struct size_params {
    int batch;
    int inputs;
    int h;
    int w;
    int c;
    int index;
    int time_steps;
    int train;
    network net;
} size_params;
typedef size_params layer_params;

// One section of a cfg file: its header text (brackets included) and its option list.
typedef struct cfg_section {
    char *type;
    list *options;
} cfg_section;

// Resolves a reference to an earlier layer read from key `key`: a negative value counts back from the layer
// being built (params.index), anything else is an absolute position. The result must name a layer already built
// (0 <= result < params.index); otherwise a configuration error naming the key and the value ends the process.
int resolve_layer_reference(size_params params, int value, const char *key);
