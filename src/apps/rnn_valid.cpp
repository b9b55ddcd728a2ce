// Measuring a recurrent network on text read from standard input (perplexity per symbol and per word, or only over
// the answers of a question-and-answer text), and printing the first layer's output after each input line.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apps/rnn.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "network/network.h"

namespace {

struct reader {
    network net;
    std::vector<float> input;

    reader(const char *cfgfile, const char *weightfile) {
        char *stem = path_stem(cfgfile);
        std::fprintf(stderr, "%s\n", stem);
        std::free(stem);
        net = load_rnn_network(cfgfile, weightfile);
        input.assign(get_network_input_size(net), 0.f);
    }
    ~reader() { free_network(net); }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    float *feed(int symbol) { return feed_rnn_symbol(net, input, symbol); }
    void feed_text(const char *text) {
        for (const char *p = text; *p; ++p) feed(static_cast<unsigned char>(*p));
    }
    // The next byte of standard input, checked against the symbols the network reads; EOF at the end.
    int next_byte() const {
        const int n = std::getc(stdin);
        if (n != EOF && (n > 254 || n >= static_cast<int>(input.size()))) {
            QX_FATAL_AT("Out of range character: byte %d (the network reads symbols 0 .. %d)", n,
                        static_cast<int>(input.size()) - 1);
        }
        return n;
    }
};

double log2_of(float p) { return std::log(static_cast<double>(p)) / std::log(2.0); }

// The seed fed, then the first byte of standard input (EOF when there is none).
int first_byte_after(reader &r, const char *seed) {
    r.feed_text(seed);
    return r.next_byte();
}

// 2 to the minus mean log2 probability: per symbol over count symbols, per word over words.
void print_perplexities(float sum, int count, int words) {
    std::printf("Perplexity: %4.4f    Word Perplexity: %4.4f\n", std::pow(2.0, -sum / count),
                std::pow(2.0, -sum / words));
}

}  // namespace

void valid_char_rnn(const char *cfgfile, const char *weightfile, const char *seed) {
    reader r(cfgfile, weightfile);
    int c = first_byte_after(r, seed);
    if (c == EOF) return;
    float sum = 0;
    int count = 0, words = 1;
    for (int n; (n = r.next_byte()) != EOF; c = n) {
        ++count;
        if (n == ' ' || n == '\n' || n == '\t') ++words;
        const float *out = r.feed(c);
        sum += static_cast<float>(log2_of(out[n]));
        std::printf("%d ", count);
        print_perplexities(sum, count, words);
    }
}

void valid_tactic_rnn(const char *cfgfile, const char *weightfile, const char *seed) {
    reader r(cfgfile, weightfile);
    int c = first_byte_after(r, seed);
    if (c == EOF) return;
    float sum = 0;
    int count = 0, words = 0;
    bool in_answer = false;
    for (int n; (n = r.next_byte()) != EOF; c = n) {
        const float *out = r.feed(c);
        if (c == '.' && n == '\n') in_answer = false;
        if (in_answer) {
            ++count;
            sum += static_cast<float>(log2_of(out[n]));
            std::printf("%d %d ", count, words);
            print_perplexities(sum, count, words);
        } else if (c == '>' && n == '>') {
            in_answer = true;
            ++words;
        }
    }
}

void vec_char_rnn(const char *cfgfile, const char *weightfile, const char *seed) {
    reader r(cfgfile, weightfile);
    const layer &first = r.net.layers[0];
    while (char *line = fgetl(stdin)) {
        reset_rnn_layers_state(&r.net, 0);
        r.feed_text(seed);
        strip_whitespace(line);
        r.feed_text(line);
        r.feed(' ');
        if (r.net.gpu_index >= 0) cuda_pull_array(first.output_gpu, first.output, first.outputs);
        std::printf("%s", line);
        for (int j = 0; j < first.outputs; ++j) std::printf(",%g", static_cast<double>(first.output[j]));
        std::printf("\n");
        std::free(line);
    }
}
