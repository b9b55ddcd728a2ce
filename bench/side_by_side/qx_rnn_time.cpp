// Our side of the recurrent side-by-side benchmark (rnn_rounds.py; PyTorch's side is rnn_torch.py): times the
// inference and one training step (forward, softmax cross-entropy, backward through time, update) of the network
// of recurrent_net.h.
//
// Usage: quillax_rnn_side_by_side lstm|gru
//   Builds the network, runs one training step and one inference pass, prints "ready loss=<the first step's mean
//   loss per symbol>", then answers the lines "run infer|train THREADS SECONDS" of serve_protocol.h, timed by its
//   rule (the other engines' rule too: sbs.py, rnn_torch.py).
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/network_train.h"
#include "side_by_side/recurrent_net.h"
#include "side_by_side/serve_protocol.h"

namespace {

struct Bench {
    network net{};
    std::vector<float> x, y;
    float train() {
        const float cost = train_network_datum(net, x.data(), y.data());
        update_network(net);
        return cost;
    }
    void infer() { network_predict(net, x.data()); }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || (std::strcmp(argv[1], "lstm") != 0 && std::strcmp(argv[1], "gru") != 0)) {
        std::fprintf(stderr, "usage: %s lstm|gru\n", argv[0]);
        return 2;
    }
    const serve_protocol::Channel channel = serve_protocol::open_channel();
    FILE *protocol = channel.get();
    if (!protocol) return 1;
    Bench b;
    b.net = recurrent_bench::build(argv[1]);
    if (b.net.n == 0) {
        std::fprintf(stderr, "cannot write the cfg file under /tmp\n");
        return 1;
    }
    recurrent_bench::one_hot_rows(b.x, b.y);
    const float first = b.train() / (recurrent_bench::kSteps * recurrent_bench::kSequences);
    b.infer();
    std::fprintf(protocol, "ready loss=%.4f\n", first);
    std::fflush(protocol);

    const auto pass_for = [&](const std::string &pass) -> std::function<void()> {
        if (pass == "infer") return [&] { b.infer(); };
        if (pass == "train") return [&] { b.train(); };
        return nullptr;
    };
    serve_protocol::answer_runs(protocol, "infer|train", pass_for);
    return 0;
}
