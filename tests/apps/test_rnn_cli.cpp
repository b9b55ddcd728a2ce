// The rnn command run as a user runs it (quillax -i -1 rnn ...), on texts and networks the tests write: training on
// a small grammar learns and checkpoints, generation speaks the grammar, perplexity and vectors read standard input,
// and bad input is refused with a message.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "apps_test_support.h"
#include "test_small_apps_cli.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {
namespace qxt_apps_test_rnn_cli {

using qxtest::apps::read_text;
using qxtest::apps::scoped_workdir;

// The outcome of one shell line: the exit status, or -1 if the shell did not exit normally, and
// the full text of both output streams.
struct rnn_cli_result {
    int status;
    std::string out, err;
};

// Runs a shell line in the current directory with "quillax" standing for the binary on the device (the CPU
// unless told; a device is the host back end's emulated one, which the command uses only when asked to).
rnn_cli_result rnn_cli(const std::string &line, const char *device = "-1") {
    // The variable is put directly before the binary's path and not at the head of the line, so in
    // "echo xy | quillax ..." it reaches the binary and not echo. Every "quillax" in the line is
    // replaced, so file names used in these tests must not contain that word.
    const std::string emulated = std::string(device) == "-1" ? "" : "QX_EMULATED_GPUS=1 ";
    std::string command =
        std::regex_replace(line, std::regex("quillax"), emulated + QX_CLI_PATH + " -i " + device);
    // The redirections are added at the end and so belong to the last command of a pipeline. Each
    // call overwrites rnn.out and rnn.err in the current directory, which is why the tests first
    // enter a scoped_workdir.
    const int status = std::system((command + " >rnn.out 2>rnn.err").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text("rnn.out"), read_text("rnn.err")};
}

// Binary mode and an explicit size let a test write zero bytes and high bytes unchanged.
void rnn_write(const std::string &name, const std::string &text) {
    std::FILE *f = std::fopen(name.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// About 4 KB of sentences "subject verb object." from a small grammar.
std::string rnn_grammar_text() {
    // The fixed seed keeps the text the same from run to run of one build; what varies between
    // runs is the training.
    const char *subjects[] = {"the cat", "a dog", "the bird"};
    const char *verbs[] = {"sees", "eats", "likes"};
    const char *objects[] = {"the fish.", "a seed.", "the mouse."};
    std::mt19937 pick(7);
    std::string text;
    // Sentences are added whole, so the text ends on a line end. It overshoots 4000 by at most 25
    // characters, the longest sentence being "the bird likes the mouse." with its line end, 26 in
    // all.
    while (text.size() < 4000)
        text += std::string(subjects[pick() % 3]) + " " + verbs[pick() % 3] + " " + objects[pick() % 3] + "\n";
    return text;
}

// Builds a cfg around the given recurrent layers. The last connected layer has as many outputs as
// the network has inputs, so the softmax gives one probability for each symbol. batch=4 streams of
// time_steps=16 make 64 symbols an iteration.
std::string rnn_cfg(int inputs, int max_batches, const std::string &layers, const char *rate = "0.1") {
    return "[net]\nsubdivisions=1\ninputs=" + std::to_string(inputs) + "\nbatch=4\ntime_steps=16\nmomentum=0.9\n"
           "decay=0.0001\nlearning_rate=" + rate + "\npolicy=constant\nmax_batches=" + std::to_string(max_batches) +
           "\n" + layers + "[connected]\noutput=" + std::to_string(inputs) + "\nactivation=linear\n[softmax]\n";
}

// A network whose output is uniform over its inputs (connected weights and biases all 0): "uniform.weights".
void write_uniform_network(int inputs) {
    // With no recurrent layer the connected layer is layer 0, the one zeroed below. All its
    // outputs are then 0 whatever the input, and the softmax gives each symbol 1 / inputs.
    rnn_write("uniform.cfg", rnn_cfg(inputs, 10, ""));
    current_gpu_index = -1;
    // What parsing and saving print is captured and dropped, to keep it out of the test log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network net = parse_network_cfg("uniform.cfg");
    layer &l = net.layers[0];
    std::fill(l.weights, l.weights + l.inputs * l.outputs, 0.f);
    std::fill(l.biases, l.biases + l.outputs, 0.f);
    save_weights(net, "uniform.weights");
    free_network(net);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

TEST(RnnCli, TrainingOnAGrammarLearnsAndGenerationSpeaksIt) {
    scoped_workdir dir("rnn_cli_train");
    const std::string text = rnn_grammar_text();
    rnn_write("grammar.txt", text);
    // Small and quick (about half a second in a release build): 16 cells, 200 iterations at a high rate.
    rnn_write("char.cfg", rnn_cfg(256, 200, "[lstm]\noutput=16\n", "0.3"));
    // The trainer does not create this folder: without it the command is refused, as
    // RefusalsAndUsage checks.
    ASSERT_EQ(mkdir("backup", 0755), 0);
    const rnn_cli_result r = rnn_cli("quillax rnn train char.cfg -file grammar.txt </dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" batch = 64, steps = 16, streams = 4, subdivisions = 1, text_size = " +
                         std::to_string(text.size())),
              std::string::npos)
        << r.out;
    // The groups are the iteration, its loss and the running average; the third is the one
    // collected, since a single batch's loss jumps about.
    const std::regex line("(\\d+): ([0-9.]+), ([0-9.]+) avg");
    std::vector<float> avg;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it)
        avg.push_back(std::stof((*it)[3]));
    // One line is expected for each of the 200 iterations. The check has to stop the test, because
    // front() and back() on an empty vector are undefined.
    ASSERT_EQ(avg.size(), 200u);
    // The uniform guess costs ln 256 = 5.55 per character; the grammar's sentences are learnt to about 0.5.
    EXPECT_GT(avg.front(), 5.f);
    // The bound leaves room above the usual 0.5 for a weaker run, yet lies far below the 5.55 of a
    // network that learnt nothing.
    EXPECT_LT(avg.back(), 1.2f);
    for (const char *file : {"backup/char.backup", "backup/char_final.weights"}) EXPECT_FALSE(read_text(file).empty());
    // grep returns 0 when it finds a match, so any other status means that no name in the folder
    // contains "tmp".
    EXPECT_NE(std::system("ls backup | grep -q tmp"), 0) << "no temporary file left";

    const rnn_cli_result g =
        rnn_cli("quillax rnn generate char.cfg backup/char_final.weights -len 1000 -temp 0.5 -srand 3 </dev/null");
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_EQ(g.out.size(), 2u + 1000u + 1u) << "the seed's two line ends, the text, a line end";
    EXPECT_EQ(g.out.substr(0, 2), "\n\n");
    // The set is taken from the training text and includes the line end. A low temperature
    // sharpens the distribution, so the many bytes of the 256 that the grammar lacks should not be
    // drawn.
    const std::set<char> symbols(text.begin(), text.end());
    for (char c : g.out) EXPECT_TRUE(symbols.count(c)) << "symbol " << static_cast<int>(c) << " in " << g.out;
    // The training draws its text positions from the clock's seed, so the model differs from run to run: 300
    // characters of a weaker one missed every verb in about one run in a hundred, 1000 give it room.
    EXPECT_TRUE(std::regex_search(g.out, std::regex(" (sees|eats|likes) "))) << g.out;
}

TEST(RnnCli, ClearRestartsTheCounterOfLoadedWeights) {
    scoped_workdir dir("rnn_cli_clear");
    rnn_write("grammar.txt", rnn_grammar_text());
    // Three iterations are the whole training. The final weights carry the count of what was done,
    // so the resumed run below starts at its limit and leaves without a step.
    rnn_write("short.cfg", rnn_cfg(256, 3, "[rnn]\nhidden=8\noutput=8\nactivation=tanh\n"));
    ASSERT_EQ(mkdir("backup", 0755), 0);
    ASSERT_EQ(rnn_cli("quillax rnn train short.cfg -file grammar.txt </dev/null").status, 0);
    const rnn_cli_result resumed = rnn_cli("quillax rnn train short.cfg backup/short_final.weights -file grammar.txt "
                                           "</dev/null");
    EXPECT_EQ(resumed.status, 0);
    EXPECT_EQ(resumed.err.find(" avg, "), std::string::npos) << "the loaded weights have done their iterations";
    const rnn_cli_result cleared = rnn_cli("quillax rnn train short.cfg backup/short_final.weights -file grammar.txt "
                                           "-clear </dev/null");
    EXPECT_EQ(cleared.status, 0);
    // The leading line end ties the number to the start of a line, so that "11: " would not pass
    // for "1: ". Iterations 1 and 3 both appear: with the count cleared, the full training runs
    // again on the loaded weights.
    EXPECT_NE(cleared.err.find("\n1: "), std::string::npos) << cleared.err;
    EXPECT_NE(cleared.err.find("\n3: "), std::string::npos);
}

TEST(RnnCli, TokenStreamsAndTables) {
    scoped_workdir dir("rnn_cli_tokens");
    // Four inputs take the symbols 0 to 3, and token 4 in bad_tokens.txt is the first value
    // outside them.
    rnn_write("tokens.cfg", rnn_cfg(4, 2, "[gru]\noutput=8\n"));
    rnn_write("tokens.txt", "0 1 2 3 0 1 2 3 0 1 2 3\n");
    rnn_write("bad_tokens.txt", "0 1 2 4\n");
    rnn_write("table.txt", "red\ngreen\nblue\n");
    ASSERT_EQ(mkdir("backup", 0755), 0);
    const rnn_cli_result r = rnn_cli("quillax rnn train tokens.cfg -tokenized -file tokens.txt </dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    // With -tokenized the size counts tokens and not bytes: the file holds 12 of them.
    EXPECT_NE(r.out.find("text_size = 12"), std::string::npos);
    const rnn_cli_result bad = rnn_cli("quillax rnn train tokens.cfg -tokenized -file bad_tokens.txt </dev/null");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("bad_tokens.txt: token 4 is 4, outside the symbols 0 to 3 the network reads"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(bad.out.find("text_size"), std::string::npos) << "refused before training";

    const rnn_cli_result g = rnn_cli(
        "quillax rnn generate tokens.cfg backup/tokens_final.weights -seed \"\" -len 20 -tokens table.txt </dev/null");
    ASSERT_EQ(g.status, 0) << g.err;
    // The line opens with symbol 0 under its name, then come the 20 drawn symbols. The table names
    // three of the network's four symbols, so symbol 3 shows as its number.
    EXPECT_TRUE(std::regex_match(g.out, std::regex("red ((red|green|blue|3) ){20}\n"))) << g.out;
    // A line end is byte 10, past the four inputs. The cfg is enough to run generation, so no
    // weights are given.
    const rnn_cli_result seed = rnn_cli("quillax rnn generate tokens.cfg -len 2 </dev/null");
    EXPECT_EQ(seed.status, 1) << "the default seed's line end is no symbol of a 4-symbol network";
    EXPECT_NE(seed.err.find("Bad char"), std::string::npos);
}

TEST(RnnCli, PerplexityOfAUniformNetwork) {
    scoped_workdir dir("rnn_cli_valid");
    write_uniform_network(256);
    // Eleven characters give ten predictions, as the first has nothing before it, and one line is
    // printed after each.
    rnn_write("eleven.txt", "hello world");
    const rnn_cli_result r = rnn_cli("quillax rnn valid uniform.cfg uniform.weights <eleven.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("(\\d+ Perplexity: 256.0000    Word Perplexity: [0-9.]+\n){10}")))
        << r.out;
    // Each prediction costs log2 256 = 8 bits. The ten make 80 bits, spread over the two words
    // "hello" and "world": 2^40 = 1099511627776. Per character the perplexity stays at 256.
    EXPECT_NE(r.out.find("10 Perplexity: 256.0000    Word Perplexity: 1099511627776.0000\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(rnn_cli("quillax rnn valid uniform.cfg uniform.weights </dev/null").out, "");

    // Byte 255 is refused even though the network has 256 inputs: the command's range is narrower
    // than the network's.
    rnn_write("high.txt", "ab\xff");
    const rnn_cli_result high = rnn_cli("quillax rnn valid uniform.cfg uniform.weights <high.txt");
    EXPECT_EQ(high.status, 1);
    EXPECT_NE(high.err.find("Out of range character"), std::string::npos) << high.err;

    // Nothing is scored for the part before ">>". The first line yields three scored characters
    // and the second two, and the second column is the line count, which divides the bits: 8, 16
    // and 24 bits over one line give 2^8, 2^16 and 2^24, then 32 and 40 bits over two lines give
    // 2^16 and 2^20.
    rnn_write("tactic.txt", "q>>ab.\nx>>c.\n");
    const rnn_cli_result t = rnn_cli("quillax rnn validtactic uniform.cfg uniform.weights <tactic.txt");
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out,
              "1 1 Perplexity: 256.0000    Word Perplexity: 256.0000\n"
              "2 1 Perplexity: 256.0000    Word Perplexity: 65536.0000\n"
              "3 1 Perplexity: 256.0000    Word Perplexity: 16777216.0000\n"
              "4 2 Perplexity: 256.0000    Word Perplexity: 65536.0000\n"
              "5 2 Perplexity: 256.0000    Word Perplexity: 1048576.0000\n");
}

TEST(RnnCli, VectorsAndTacticGeneration) {
    scoped_workdir dir("rnn_cli_vec");
    rnn_write("vec.cfg", rnn_cfg(256, 2, "[lstm]\noutput=5\n"));
    // The blank in the first line and the tab in the second are missing from the echoed text. Each
    // line is followed by five numbers, the outputs of the LSTM layer and not the 256 of the
    // softmax.
    rnn_write("lines.txt", "ab c\n\td\n");
    const rnn_cli_result v = rnn_cli("quillax rnn vec vec.cfg <lines.txt");
    ASSERT_EQ(v.status, 0) << v.err;
    // The exponent part is needed because small values are printed in the form 1e-05.
    const std::string number = ",-?[0-9.]+(e-?[0-9]+)?";
    EXPECT_TRUE(std::regex_match(v.out, std::regex("abc(" + number + "){5}\nd(" + number + "){5}\n"))) << v.out;

    // With nothing to prime it the command draws no symbol: it prints a line end and succeeds.
    const rnn_cli_result empty = rnn_cli("quillax rnn generatetactic vec.cfg -len 5 </dev/null");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "\n");
    const rnn_cli_result primed = rnn_cli("echo question | quillax rnn generatetactic vec.cfg -len 5 -srand 1");
    EXPECT_EQ(primed.status, 0) << primed.err;
    // Five symbols and a line end are the most it may print. The length is an upper bound here, so
    // a shorter answer passes too.
    EXPECT_LE(primed.out.size(), 6u);
    EXPECT_EQ(primed.out.back(), '\n');
}

// The same commands on device 0 (the emulated GPU without CUDA): the device step, update, state reset and the
// first layer's output brought back for the vectors.
TEST(RnnCli, DeviceZeroTrainsGeneratesAndReadsVectors) {
    scoped_workdir dir("rnn_cli_device");
    rnn_write("tokens.cfg", rnn_cfg(4, 3, "[lstm]\noutput=8\n"));
    rnn_write("tokens.txt", "0 1 2 3 0 1 2 3\n");
    rnn_write("vec.cfg", rnn_cfg(256, 2, "[lstm]\noutput=5\n"));
    ASSERT_EQ(mkdir("backup", 0755), 0);
    const rnn_cli_result r = rnn_cli("quillax rnn train tokens.cfg -tokenized -file tokens.txt </dev/null", "0");
    ASSERT_EQ(r.status, 0) << r.err;
    // Reaching iteration 3 means the device step and update ran for all of max_batches.
    EXPECT_NE(r.err.find("\n3: "), std::string::npos) << r.err;
    const rnn_cli_result g =
        rnn_cli("quillax rnn generate tokens.cfg backup/tokens_final.weights -seed \"\" -len 4 </dev/null", "0");
    EXPECT_EQ(g.status, 0) << g.err;
    // Without a table each symbol is written as one raw byte, so the size is the count: the
    // starting symbol, the four of -len and the line end.
    EXPECT_EQ(g.out.size(), 6u) << "five symbols and a line end";
    const rnn_cli_result v = rnn_cli("echo xy | quillax rnn vec vec.cfg", "0");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(std::regex_match(v.out, std::regex("xy(,-?[0-9.]+(e-?[0-9]+)?){5}\n"))) << v.out;
    // A host array that was not refreshed from the device would still hold zeros and print as five
    // 0 values.
    EXPECT_EQ(v.out.find(",0,0,0,0,0"), std::string::npos) << "the device output was brought back";
}

TEST(RnnCli, RefusalsAndUsage) {
    scoped_workdir dir("rnn_cli_refusals");
    rnn_write("char.cfg", rnn_cfg(256, 2, "[rnn]\nhidden=4\noutput=4\n"));
    rnn_write("empty.txt", "");
    // The explicit length keeps what follows the zero byte; built from the literal alone, the
    // string would stop at "ab".
    rnn_write("zero.txt", std::string("ab\0cd", 5));
    rnn_write("words.txt", "1 2 3 abc 4 5\n");
    rnn_write("split.txt", "7 8\n9 1e3\n");
    // The text is bad as well, but the missing folder is what gets reported: the output is checked
    // before the data. Once the folder exists, the same file is refused for its zero byte.
    const rnn_cli_result no_backup = rnn_cli("quillax rnn train char.cfg -file zero.txt </dev/null");
    EXPECT_EQ(no_backup.status, 1);
    EXPECT_NE(no_backup.err.find("Couldn't open file: backup/"), std::string::npos) << no_backup.err;
    ASSERT_EQ(mkdir("backup", 0755), 0);
    // Status 1 is for bad data and status 2 for a line that does not form a command. "rnn train
    // -file empty.txt" belongs to the second kind, because the option and its value do not count
    // as the cfg. In split.txt the bad word is token 4 of the file though it is the second on its
    // line.
    qxtest::small_apps::expect_refusals({
        {"rnn train char.cfg -file empty.txt", 1, "Nothing to read in empty.txt"},
        // Named once, with the file and the offset, before a batch is cut.
        {"rnn train char.cfg -file zero.txt", 1, "zero.txt: byte 2 is 0, which no text holds: it is binary"},
        {"rnn train char.cfg -tokenized -file words.txt", 1,
         "words.txt, line 1: token 4, 'abc', is not a whole decimal number"},
        {"rnn train char.cfg -tokenized -file split.txt", 1,
         "split.txt, line 2: token 4, '1e3', is not a whole decimal number"},
        {"rnn train char.cfg -file missing.txt", 1, "Couldn't open file: missing.txt"},
        {"rnn train", 2, "usage: "},
        {"rnn train -file empty.txt", 2, "usage: "},
        {"rnn fly char.cfg", 2, "usage: "},
    });
}

}  // namespace qxt_apps_test_rnn_cli
}  // namespace
