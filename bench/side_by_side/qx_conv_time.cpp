// Our side of the per-layer training side-by-side benchmark (conv_rounds.py; PyTorch's side is conv_torch.py):
// one convolutional layer with batch normalization and leaky, its training forward, and its backward after that
// forward (the gradient from above copied in, then the normalization's gradients, the weight gradient and the
// input gradient, stored into the layer below's gradient as a network's first writer does).
//
// Usage: quillax_conv_side_by_side SHAPE...
//   SHAPE: C,N,HW,SIZE,STRIDE,BATCH (channels in, filters, input width = height, kernel size, stride, batch).
//   Prints "ready shapes=<count>", then answers the lines "run fwd:I|bwd:I THREADS SECONDS" of
//   serve_protocol.h (I: the shape's index in the command line). A backward run does one training forward
//   first, untimed; its passes then each run the backward again from the same forward (which the backward leaves
//   as it found it). Only the shape being timed is allocated: the next one replaces it (the untimed pass of every
//   run takes the first touches).
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_layer.h"
#include "network/layer.h"
#include "network/network.h"
#include "side_by_side/serve_protocol.h"

namespace {

struct Shape {
    int c, n, hw, size, stride, batch;
};

bool parse_shape(const char *text, Shape &s) {
    char end = 0;
    const int got = std::sscanf(text, "%d,%d,%d,%d,%d,%d%c", &s.c, &s.n, &s.hw, &s.size, &s.stride, &s.batch, &end);
    return got == 6 && s.c > 0 && s.n > 0 && s.hw >= s.size && s.size > 0 && s.stride > 0 && s.batch > 0;
}

// One shape's layer with its input, the gradient arriving from above and the gradient to the layer below.
struct Bench {
    layer l{};
    std::vector<float> x, delta_above, delta_below, workspace;
    network_state st{};

    explicit Bench(const Shape &s) {
        l = make_convolutional_layer(s.batch, 1, s.hw, s.hw, s.c, s.n, 1, s.size, s.stride, s.stride, 1, s.size / 2,
                                     LEAKY, 1, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 1);
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> dist(-1.f, 1.f);
        x.resize((size_t)l.inputs * s.batch);
        delta_above.resize((size_t)l.outputs * s.batch);
        delta_below.resize(x.size());
        workspace.resize(l.workspace_size / sizeof(float) + 1);
        for (float &v : x) v = dist(gen);
        for (float &v : delta_above) v = dist(gen);
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = dist(gen) * .2f;
        st.input = x.data();
        st.delta = delta_below.data();
        st.workspace = workspace.data();
        st.train = 1;
    }
    ~Bench() { free_layer(l); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    void forward() { forward_convolutional_layer(l, st); }
    // In a network the layer above writes this gradient in place; here it is copied in before every pass (the
    // backward leaves the layer's gradient changed), on every thread, so that the copy costs our side as little as
    // it can: PyTorch's side is handed its gradient.
    void backward() {
        parallel_copy(l.delta, delta_above.data(), (long)delta_above.size());
        backward_convolutional_layer_storing(l, st);
    }
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<Shape> shapes(argc > 1 ? argc - 1 : 0);
    for (int i = 1; i < argc; ++i)
        if (!parse_shape(argv[i], shapes[i - 1])) {
            std::fprintf(stderr, "usage: %s C,N,HW,SIZE,STRIDE,BATCH...\n(\"%s\" is not such a shape)\n", argv[0],
                         argv[i]);
            return 2;
        }
    if (shapes.empty()) {
        std::fprintf(stderr, "usage: %s C,N,HW,SIZE,STRIDE,BATCH...\n", argv[0]);
        return 2;
    }
    const serve_protocol::Channel channel = serve_protocol::open_channel();
    FILE *protocol = channel.get();
    if (!protocol) return 1;
    std::fprintf(protocol, "ready shapes=%zu\n", shapes.size());
    std::fflush(protocol);

    std::unique_ptr<Bench> current;
    size_t current_index = shapes.size();
    const auto pass_for = [&](const std::string &pass) -> std::function<void()> {
        const size_t colon = pass.find(':');
        if (colon == std::string::npos) return nullptr;
        const std::string kind = pass.substr(0, colon);
        size_t index = 0;
        try {
            index = std::stoul(pass.substr(colon + 1));
        } catch (const std::exception &) {
            return nullptr;
        }
        if (index >= shapes.size() || (kind != "fwd" && kind != "bwd")) return nullptr;
        if (index != current_index) {
            current.reset();
            current = std::make_unique<Bench>(shapes[index]);
            current_index = index;
        }
        Bench *b = current.get();
        if (kind == "fwd") return [b] { b->forward(); };
        b->forward();
        return [b] { b->backward(); };
    };
    serve_protocol::answer_runs(protocol, "fwd:I|bwd:I", pass_for);
    return 0;
}
