// The rnn command: a recurrent network that predicts the next symbol of a text (bytes) or of a stream of integer
// tokens; training, generation with a temperature, perplexity on standard input, and a hidden vector per input
// line. Symbol k is fed one-hot as element k of an input vector of the network's input size; every symbol fed or
// trained on must be below that size ("Bad char" otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillax/network.h"

// "rnn train|valid|validtactic|vec|generate|generatetactic <cfg> [weights] [options]": returns the exit status
// (2 with the usage for a short line or an unknown subcommand).
int run_rnn_command(int argc, char **argv);

// One training batch of streams x steps one-hot rows (row t x streams + s: stream s at step t): the input is the
// symbol at the stream's position, the truth the next one (mod length); each position then advances by 1 (mod
// length). A text symbol 0, or any symbol outside 0 .. inputs - 1, is fatal ("Bad char"). The caller frees x and y.
struct rnn_batch {
    float *x;
    float *y;
};
rnn_batch get_rnn_data(const unsigned char *text, uint64_t *positions, int inputs, size_t length, int streams,
                       int steps);
rnn_batch get_rnn_token_data(const int *tokens, uint64_t *positions, int inputs, size_t length, int streams,
                             int steps);

// The whole file as bytes (fatal when it cannot be opened or is empty).
std::vector<unsigned char> read_rnn_text(const char *filename);
// The whitespace-separated decimal integers of a file (fatal when it cannot be opened or holds none, and at the
// first word that is not a whole decimal int, named by its line and its number in the file).
std::vector<int> read_tokenized_data(const char *filename);
// The symbols of a training text or token stream checked once, before training, against the network's inputs: the
// first that cannot be trained on is fatal, named by the file and its offset (a text byte 0, which no text holds:
// a binary file; a byte or token outside 0 .. inputs - 1).
void require_text_symbols(const std::vector<unsigned char> &text, int inputs, const char *filename);
void require_token_symbols(const std::vector<int> &tokens, int inputs, const char *filename);
// The lines of a token table (fatal when it cannot be opened).
std::vector<std::string> read_tokens(const char *filename);

// Prints symbol on standard output: "%s " with its table string, "%d " when the table has no such line, or the
// byte itself without a table.
void print_rnn_symbol(int symbol, const std::vector<std::string> *tokens);
// Clears the recurrent state of one stream (batch item) of every recurrent layer, host and device.
void reset_rnn_layers_state(network *net, int stream);

// The checkpoints due after training iteration i: "<stem>_<i>.weights" every 1000, "<stem>.backup" every 10.
struct rnn_checkpoints {
    bool numbered, backup;
};
rnn_checkpoints rnn_checkpoints_due(int i);

// One training step on a batch and, when it completes an iteration (every subdivisions steps), the weight update,
// which the step alone does not make. Returns the step's cost.
float rnn_train_step(network net, float *x, float *y);

void train_char_rnn(const char *cfgfile, const char *weightfile, const char *filename, int clear, int tokenized);
void test_char_rnn(const char *cfgfile, const char *weightfile, int num, const char *seed, float temp, int rseed,
                   const char *token_file);
void test_tactic_rnn(const char *cfgfile, const char *weightfile, int num, float temp, int rseed,
                     const char *token_file);
void valid_char_rnn(const char *cfgfile, const char *weightfile, const char *seed);
void valid_tactic_rnn(const char *cfgfile, const char *weightfile, const char *seed);
void vec_char_rnn(const char *cfgfile, const char *weightfile, const char *seed);

// ---- shared by the one-symbol-at-a-time tools ----
// Parses cfgfile for one stream of one step and loads weightfile when given; a network whose output size is not
// its input size (one value per symbol) is refused. The parser's lines go to standard error: standard output
// carries only the tool's own text.
network load_rnn_network(const char *cfgfile, const char *weightfile);
// Feeds one symbol (checked against the input size: "Bad char") and returns the network's output.
float *feed_rnn_symbol(network net, std::vector<float> &input, int symbol);
