// Generating text from a trained recurrent network: after a seed (or a primer read from standard input), each
// symbol is drawn from the network's distribution (values below 0.0001 cut) and fed back.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apps/rnn.h"
#include "core/random.h"
#include "core/utils.h"
#include "network/network.h"

namespace {

constexpr float kCut = .0001f;

// The symbol drawn from out (n values), after the small values are cut; the most likely symbol when nothing is
// left to draw from.
int draw_symbol(const float *out, std::vector<float> &scratch) {
    const int n = static_cast<int>(scratch.size());
    float sum = 0;
    for (int j = 0; j < n; ++j) {
        scratch[j] = out[j] < kCut ? 0 : out[j];
        sum += scratch[j];
    }
    if (!(sum > 0)) return array_argmax(out, n);
    return sample_index(scratch.data(), n);
}

struct generator {
    network net;
    std::vector<float> input, scratch;
    std::unique_ptr<std::vector<std::string>> tokens;

    generator(const char *cfgfile, const char *weightfile, float temp, int rseed, const char *token_file) {
        if (token_file) tokens = std::make_unique<std::vector<std::string>>(read_tokens(token_file));
        qx_srand(static_cast<unsigned>(rseed));
        char *stem = path_stem(cfgfile);
        std::fprintf(stderr, "%s\n", stem);
        std::free(stem);
        net = load_rnn_network(cfgfile, weightfile);
        for (int i = 0; i < net.n; ++i) net.layers[i].temperature = temp;
        input.assign(get_network_input_size(net), 0.f);
        scratch.assign(input.size(), 0.f);
    }
    ~generator() { free_network(net); }
    generator(const generator &) = delete;
    generator &operator=(const generator &) = delete;

    float *feed(int symbol) { return feed_rnn_symbol(net, input, symbol); }
    int draw(const float *out) { return draw_symbol(out, scratch); }
};

}  // namespace

void test_char_rnn(const char *cfgfile, const char *weightfile, int num, const char *seed, float temp, int rseed,
                   const char *token_file) {
    generator g(cfgfile, weightfile, temp, rseed, token_file);
    const auto *bytes = reinterpret_cast<const unsigned char *>(seed);
    const size_t len = std::strlen(seed);
    for (size_t i = 0; i + 1 < len; ++i) {
        g.feed(bytes[i]);
        print_rnn_symbol(bytes[i], g.tokens.get());
    }
    int c = len ? bytes[len - 1] : 0;
    print_rnn_symbol(c, g.tokens.get());
    for (int i = 0; i < num; ++i) {
        c = g.draw(g.feed(c));
        print_rnn_symbol(c, g.tokens.get());
    }
    std::printf("\n");
}

void test_tactic_rnn(const char *cfgfile, const char *weightfile, int num, float temp, int rseed,
                     const char *token_file) {
    generator g(cfgfile, weightfile, temp, rseed, token_file);
    const float *out = nullptr;
    int c = 0;
    for (int ch; (ch = std::getc(stdin)) != EOF;) {
        c = ch;
        out = g.feed(c);
    }
    // Without a primer there is no prediction to draw from: nothing is generated.
    for (int i = 0; out && i < num; ++i) {
        const int next = g.draw(out);
        if (c == '.' && next == '\n') break;
        c = next;
        print_rnn_symbol(c, g.tokens.get());
        out = g.feed(c);
    }
    std::printf("\n");
}
