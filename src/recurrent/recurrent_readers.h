// The section readers of the recurrent kinds, beside their constructors: each reads its keys, checks the sizes
// (a configuration error names the key) and builds the layer on the network batch and time_steps.
#pragma once

#include "layers/layer_params.h"

layer parse_rnn(list *options, size_params params);
layer parse_gru(list *options, size_params params);
layer parse_lstm(list *options, size_params params);
layer parse_history(list *options, size_params params);
layer parse_crnn(list *options, size_params params);
layer parse_conv_lstm(list *options, size_params params);
