// The recurrent kinds inside networks built from cfg text: the readers' keys and errors, the weights file's
// inner-layer order and round trip, and a small character-level network that learns a short text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/random.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#include "test_network_util.h"

namespace {
namespace qxt_recurrent_test_recurrent_network {

struct Built {
    network net;
    std::string err;
};

Built build(const std::string &name, const std::string &cfg, int batch = 0, int time_steps = 0) {
    const std::string path = qxtest::write_file(name, cfg);
    Built b;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    b.net = parse_network_cfg_custom(path.c_str(), batch, time_steps);
    b.err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return b;
}

std::string net_section(int batch, int steps, int inputs) {
    return "[net]\nbatch=" + std::to_string(batch) + "\ntime_steps=" + std::to_string(steps) +
           "\ninputs=" + std::to_string(inputs) + "\nlearning_rate=0.2\nmomentum=0.9\ndecay=0\n";
}

// The key logistic changes only the self layer's activation.
TEST(RecurrentReaders, LogisticKeyPicksSelfActivation) {
    const struct {
        const char *value;
        ACTIVATION self;
    } rows[] = {{"0", TANH}, {"1", LOGISTIC}, {"2", LOGGY}, {"3", TANH}};
    for (const auto &r : rows) {
        Built b = build("rnn_log.cfg", net_section(2, 2, 3) + "[rnn]\nhidden=4\noutput=2\nactivation=tanh\nlogistic=" +
                                           r.value + "\n");
        const layer &l = b.net.layers[0];
        EXPECT_EQ(l.self_layer->activation, r.self) << r.value;
        EXPECT_EQ(l.input_layer->activation, TANH);
        EXPECT_EQ(l.output_layer->activation, TANH);
        EXPECT_EQ(l.batch, 2);
        EXPECT_EQ(l.steps, 2);
        free_network(b.net);
    }
}

TEST(RecurrentReaders, DefaultsAnnouncedAndForeignKeysUnused) {
    Built rnn = build("rnn_defaults.cfg", net_section(1, 1, 3) + "[rnn]\n");
    EXPECT_NE(rnn.err.find("output: Using default '1'"), std::string::npos) << rnn.err;
    EXPECT_NE(rnn.err.find("hidden: Using default '1'"), std::string::npos);
    EXPECT_NE(rnn.err.find("activation: Using default 'logistic'"), std::string::npos);
    free_network(rnn.net);
    for (const char *kind : {"gru", "lstm"}) {
        Built b = build("gated.cfg", net_section(1, 1, 3) + "[" + kind + "]\noutput=4\nactivation=tanh\n");
        EXPECT_NE(b.err.find("Unused field: 'activation = tanh'"), std::string::npos) << kind;
        const layer &l = b.net.layers[0];
        EXPECT_EQ(l.outputs, 4);
        EXPECT_EQ(l.out_w * l.out_h * l.out_c, 4) << kind;
        free_network(b.net);
    }
}

// A batch that is not a whole number of sequences would leave rows of the output unwritten.
TEST(RecurrentReadersDeathTest, BadSizesAreConfigurationErrors) {
    const struct {
        const char *section;
        int batch, steps;
        const char *message;
    } rows[] = {
        {"[rnn]\nhidden=2\noutput=2\n", 7, 0, "not a whole number of time_steps = 5"},
        {"[gru]\noutput=2\n", 7, 0, "not a whole number of time_steps = 5"},
        {"[lstm]\noutput=2\n", 12, 0, "not a whole number of time_steps = 5"},
        {"[rnn]\nhidden=0\noutput=2\n", 0, 0, "\\[rnn\\] hidden: '0' is out of range"},
        {"[rnn]\nhidden=2\noutput=-1\n", 0, 0, "\\[rnn\\] output: '-1' is out of range"},
        {"[gru]\noutput=0\n", 0, 0, "\\[gru\\] output: '0' is out of range"},
        {"[lstm]\noutput=0\n", 0, 0, "\\[lstm\\] output: '0' is out of range"},
    };
    for (const auto &r : rows) {
        const std::string path = qxtest::write_file("bad_recurrent.cfg", net_section(1, 5, 3) + r.section);
        EXPECT_EXIT(parse_network_cfg_custom(path.c_str(), r.batch, r.steps), ::testing::ExitedWithCode(1),
                    r.message)
            << r.section;
    }
}

// Every recurrent kind with inner layers, the convolutional ones on a 2 x 2 image of 3 channels.
const std::string kWeightsCfg = "[net]\nbatch=2\ntime_steps=2\nwidth=2\nheight=2\nchannels=3\n"
                                "[crnn]\nhidden=2\noutput=3\nsize=3\npad=1\n[conv_lstm]\noutput=2\nsize=1\npeephole=1\n"
                                "[conv_lstm]\noutput=2\nsize=1\n[rnn]\nhidden=2\noutput=3\n[gru]\noutput=2\n"
                                "[lstm]\noutput=2\n";

// Inner layer k of every kind filled with its own value: the file holds each inner block (biases, then weights) in
// the documented order, and loading gives the same floats back.
TEST(RecurrentWeights, InnerLayersRoundTripInFileOrder) {
    Built b = build("rnn_weights.cfg", kWeightsCfg);
    std::vector<float> expected;
    for (int i = 0; i < b.net.n; ++i)
        for (layer *in : inner_weight_layers(b.net.layers[i])) {
            const float v = static_cast<float>(expected.size() % 1000) + .5f;
            std::fill(in->biases, in->biases + in->n, v);
            std::fill(in->weights, in->weights + in->nweights, v + .25f);
            expected.insert(expected.end(), in->n, v);
            expected.insert(expected.end(), in->nweights, v + .25f);
        }
    const std::string path = qxtest::temp_dir() + "/recurrent_round.weights";
    testing::internal::CaptureStderr();
    save_weights(b.net, path.c_str());
    testing::internal::GetCapturedStderr();
    const std::vector<char> bytes = qxtest::read_bytes(path);
    ASSERT_EQ(bytes.size(), 20 + 4 * expected.size());
    std::vector<float> saved(expected.size());
    std::memcpy(saved.data(), bytes.data() + 20, 4 * saved.size());
    EXPECT_EQ(saved, expected);

    Built back = build("rnn_weights.cfg", kWeightsCfg);
    testing::internal::CaptureStderr();
    load_weights(&back.net, path.c_str());
    testing::internal::GetCapturedStderr();
    std::vector<float> loaded;
    for (int i = 0; i < back.net.n; ++i)
        for (layer *in : inner_weight_layers(back.net.layers[i])) {
            loaded.insert(loaded.end(), in->biases, in->biases + in->n);
            loaded.insert(loaded.end(), in->weights, in->weights + in->nweights);
        }
    EXPECT_EQ(loaded, expected);
    free_network(b.net);
    free_network(back.net);
}

// One-hot rows of a short text, step-major: row t x streams + s is the symbol at stream s's position + t; each
// stream goes on where it stopped, so the carried state belongs to its own text.
struct CharData {
    std::string text;
    std::vector<int> symbol;
    int symbols = 0;
    explicit CharData(const std::string &t) : text(t), symbol(t.size()) {
        int seen[256];
        std::fill(std::begin(seen), std::end(seen), -1);
        for (size_t i = 0; i < t.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            if (seen[c] < 0) seen[c] = symbols++;
            symbol[i] = seen[c];
        }
    }
    void batch(std::vector<int> &pos, int steps, std::vector<float> &x, std::vector<float> &y) const {
        const int streams = static_cast<int>(pos.size());
        std::fill(x.begin(), x.end(), 0.f);
        std::fill(y.begin(), y.end(), 0.f);
        for (int t = 0; t < steps; ++t)
            for (int s = 0; s < streams; ++s) {
                const size_t row = static_cast<size_t>(t) * streams + s;
                const size_t p = (pos[s] + t) % text.size();
                x[row * symbols + symbol[p]] = 1;
                y[row * symbols + symbol[(p + 1) % text.size()]] = 1;
            }
        for (int &p : pos) p = (p + steps) % static_cast<int>(text.size());
    }
};

TEST(RecurrentTraining, CharacterNetworkLearnsShortText) {
    const CharData data("the cat sat on the mat. the dog sat on the log. ");
    const int streams = 4, steps = 8;
    // At the shared section's rate of 0.2 (with momentum 0.9) a quarter of the weight draws overshoot and stall
    // well above the bound, whichever rounding the multiplies take; at 0.1 every draw tried learns the text.
    std::string cfg = net_section(streams, steps, data.symbols) +
                            "[rnn]\nhidden=32\noutput=32\nactivation=leaky\n[gru]\noutput=32\n[lstm]\noutput=32\n"
                            "[connected]\noutput=" + std::to_string(data.symbols) + "\nactivation=linear\n[softmax]\n";
    cfg.replace(cfg.find("learning_rate=0.2"), 17, "learning_rate=0.1");
    qx_srand(3);
    Built b = build("char.cfg", cfg);
    ASSERT_EQ(b.net.batch, streams * steps);
    std::vector<int> pos;
    for (int s = 0; s < streams; ++s) pos.push_back(s * static_cast<int>(data.text.size()) / streams);
    std::vector<float> x(static_cast<size_t>(b.net.batch) * data.symbols), y(x.size());
    const double uniform = std::log(static_cast<double>(data.symbols));
    double late = 0;
    const int iterations = 600, tail = 50;
    testing::internal::CaptureStdout();
    for (int i = 0; i < iterations; ++i) {
        data.batch(pos, steps, x, y);
        const double loss = train_network_datum(b.net, x.data(), y.data()) / b.net.batch;
        update_network(b.net);
        ++*b.net.current_iteration;
        if (i >= iterations - tail) late += loss / tail;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_LT(late, uniform / 4) << "uniform guess " << uniform;
    free_network(b.net);
}

}  // namespace qxt_recurrent_test_recurrent_network
}  // namespace
