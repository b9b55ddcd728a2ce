// The rnn command's data: texts, token streams and token tables read from files, training batches cut from them,
// symbols printed, and the per-stream state reset.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "apps/app_lists.h"
#include "apps/go_stdout.h"
#include "apps/rnn.h"
#include "core/utils.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {

// Turns text bytes or integer tokens into one-hot network input. Files are read into vectors,
// which the require functions check against the input size; cut_batch then cuts training batches
// from them, while feed_rnn_symbol feeds one symbol at a time to a network from load_rnn_network.
// Both of these check symbols again before using them as an index, and end in this fatal message.
// The stream positions belong to the caller and carry over from batch to batch.
[[noreturn]] void bad_symbol(long long symbol, int inputs) {
    QX_FATAL_AT("Bad char: symbol %lld (the network reads symbols 0 .. %d; a text byte 0 is never one)", symbol,
                inputs - 1);
}

template <typename Symbol>
rnn_batch cut_batch(const Symbol *symbols, uint64_t *positions, int inputs, size_t length, int streams, int steps,
                    bool zero_is_bad) {
    // The cast comes first so that the product is formed in size_t, not int.
    const size_t rows = static_cast<size_t>(streams) * steps;
    // Zeroed memory matters: only the single 1 of each row is written below.
    rnn_batch b{static_cast<float *>(xcalloc(rows * inputs, sizeof(float))),
                static_cast<float *>(xcalloc(rows * inputs, sizeof(float)))};
    for (int s = 0; s < streams; ++s)
        for (int t = 0; t < steps; ++t) {
            // The modulo joins the end to the start: with length 5 and position 4, current is
            // symbols[4], next is symbols[0] and the position becomes 0. A length of 0 would
            // divide by zero.
            const long long current = symbols[positions[s] % length];
            const long long next = symbols[(positions[s] + 1) % length];
            // Both symbols are checked before either is an index; a bad one would write into
            // another row or outside the arrays.
            for (long long symbol : {current, next})
                if ((zero_is_bad && symbol == 0) || symbol < 0 || symbol >= inputs) bad_symbol(symbol, inputs);
            // Rows of one step lie together. With 2 streams, stream 1 at step 2 has row 2 x 2 + 1
            // = 5; with 256 inputs, symbol 65 sets element 5 x 256 + 65 = 1345.
            const size_t row = static_cast<size_t>(t) * streams + s;
            b.x[row * inputs + current] = 1;
            b.y[row * inputs + next] = 1;
            positions[s] = (positions[s] + 1) % length;
        }
    return b;
}

}  // namespace

rnn_batch get_rnn_data(const unsigned char *text, uint64_t *positions, int inputs, size_t length, int streams,
                       int steps) {
    return cut_batch(text, positions, inputs, length, streams, steps, true);
}

// Unlike in a text, 0 is an ordinary symbol in a token stream.
rnn_batch get_rnn_token_data(const int *tokens, uint64_t *positions, int inputs, size_t length, int streams,
                             int steps) {
    return cut_batch(tokens, positions, inputs, length, streams, steps, false);
}

std::vector<unsigned char> read_rnn_text(const char *filename) {
    // Binary mode keeps the bytes as stored, without line-end translation.
    FILE *fp = std::fopen(filename, "rb");
    if (!fp) fatal_file_error(filename);
    std::vector<unsigned char> text;
    unsigned char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0) text.insert(text.end(), chunk, chunk + got);
    std::fclose(fp);
    // Positions are drawn modulo the length: an empty text has none to draw.
    if (text.empty()) refuse_empty_file(filename, "text to train on");
    return text;
}

namespace {
// Longer than any int written in decimal: such a word is refused as soon as it is seen, however long it runs.
constexpr std::size_t kLongestToken = 24;

// The word as a message may show it: quoted when it is printable text, described when it is not.
std::string shown_word(const std::string &word) {
    // Only ASCII counts as printable, so a word with an accented UTF-8 letter is also described as
    // binary.
    const bool printable = std::all_of(word.begin(), word.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (!printable) return "a word of binary bytes";
    return "'" + (word.size() > kLongestToken ? word.substr(0, kLongestToken) + "..." : word) + "'";
}

// Every whitespace-separated word of a token file must be a token: one that is not would end the stream there
// and train on a part of it without a word.
int token_of(const std::string &word, const char *filename, int line, std::size_t number) {
    long value = 0;
    // The order matters: value is compared only after the parse succeeded. Where long has 64 bits,
    // 3000000000 parses but is refused as above INT_MAX.
    if (word.size() > kLongestToken || !read_whole_number(word.c_str(), &value) || value < INT_MIN ||
        value > INT_MAX) {
        fatal_message("%s, line %d: token %zu, %s, is not a whole decimal number in the int range", filename, line,
                      number, shown_word(word).c_str());
    }
    return static_cast<int>(value);
}
}  // namespace

std::vector<int> read_tokenized_data(const char *filename) {
    FILE *fp = std::fopen(filename, "r");
    if (!fp) fatal_file_error(filename);
    std::vector<int> tokens;
    std::string word;
    int line = 1;
    const auto end_word = [&] {
        // The token's number counts from 1, hence the size before the push plus one.
        if (!word.empty()) tokens.push_back(token_of(word, filename, line, tokens.size() + 1));
        word.clear();
    };
    // c stays an int so that byte 0xFF differs from EOF.
    for (int c; (c = std::fgetc(fp)) != EOF;) {
        if (std::isspace(c)) {
            end_word();
            // Counted after end_word, so a word ended by a newline is reported on its own line.
            line += c == '\n';
        } else {
            word += static_cast<char>(c);
            // At 25 characters token_of is certain to refuse the word, so a long word is never
            // split into two tokens, and a file without whitespace is not gathered whole.
            if (word.size() > kLongestToken) end_word();
        }
    }
    // The last word may have no whitespace after it.
    end_word();
    std::fclose(fp);
    if (tokens.empty()) refuse_empty_file(filename, "tokens to train on");
    return tokens;
}

void require_text_symbols(const std::vector<unsigned char> &text, int inputs, const char *filename) {
    // Offsets count from 0 here, whereas require_token_symbols numbers tokens from 1.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 0) {
            fatal_message("%s: byte %zu is 0, which no text holds: it is binary, not a text to train on", filename,
                          i);
        }
        if (text[i] >= inputs) {
            fatal_message("%s: byte %zu is %d, past the symbols 0 to %d the network reads", filename, i, text[i],
                          inputs - 1);
        }
    }
}

void require_token_symbols(const std::vector<int> &tokens, int inputs, const char *filename) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] < 0 || tokens[i] >= inputs) {
            fatal_message("%s: token %zu is %d, outside the symbols 0 to %d the network reads", filename, i + 1,
                          tokens[i], inputs - 1);
        }
    }
}

std::vector<std::string> read_tokens(const char *filename) {
    FILE *fp = open_text_file(filename, "token table");
    std::vector<std::string> lines;
    // Line order is the mapping: the first line read becomes the string of symbol 0.
    while (char *line = fgetl(fp)) {
        lines.emplace_back(line);
        std::free(line);
    }
    std::fclose(fp);
    return lines;
}

void print_rnn_symbol(int symbol, const std::vector<std::string> *tokens) {
    if (!tokens) {
        std::putchar(symbol);
    } else if (symbol >= 0 && static_cast<size_t>(symbol) < tokens->size()) {
        std::printf("%s ", (*tokens)[symbol].c_str());
    } else {
        // A symbol past the table's lines has no text of its own.
        std::printf("%d ", symbol);
    }
}

void reset_rnn_layers_state(network *net, int stream) { reset_network_state(net, stream); }

// Iteration 2000 gets both checkpoints, 1990 the backup alone, 1995 neither; 0 counts as due for
// both.
rnn_checkpoints rnn_checkpoints_due(int i) { return {i % 1000 == 0, i % 10 == 0}; }

network load_rnn_network(const char *cfgfile, const char *weightfile) {
    network net;
    {
        // The redirect lasts until the closing brace, so it covers parsing, weight loading and the
        // CPU report.
        stdout_to_stderr redirect(true);
        net = parse_network_cfg_custom(cfgfile, 1, 1);
        if (weightfile && weightfile[0]) load_trained_weights(&net, weightfile);
        report_cpu_features_now();
    }
    const int inputs = get_network_input_size(net), outputs = get_network_output_size(net);
    if (inputs != outputs) {
        QX_FATAL_AT("%s: the network reads %d symbols but gives %d values: it must give one per symbol", cfgfile,
                    inputs, outputs);
    }
    return net;
}

float *feed_rnn_symbol(network net, std::vector<float> &input, int symbol) {
    if (symbol < 0 || static_cast<size_t>(symbol) >= input.size()) bad_symbol(symbol, static_cast<int>(input.size()));
    // input must arrive all zero; the element is cleared again after the pass, so the same buffer
    // serves the next symbol without a full refill.
    input[symbol] = 1;
    float *out = network_predict(net, input.data());
    input[symbol] = 0;
    return out;
}
