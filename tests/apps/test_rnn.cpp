// The rnn command's data: training batches cut from a text or a token stream (stream-major positions, step-major
// rows), the symbols they refuse, token files and tables, printed symbols, and the checkpoint cadence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/rnn.h"
#include "gpu/quil_cuda.h"
#include "apps_test_support.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace {
namespace qxt_apps_test_rnn {

// The symbol set at each row of a one-hot batch (-1 for a row that is not one-hot).
std::vector<int> rnn_hot_symbols(const float *rows, int count, int inputs) {
    // A row counts as one-hot when exactly one entry is 1 and the rest are 0. The loop keeps the
    // place of the last 1 and a tally of ones, and the tally alone decides the result.
    std::vector<int> symbols;
    for (int r = 0; r < count; ++r) {
        int hot = -1, ones = 0;
        for (int k = 0; k < inputs; ++k) {
            if (rows[r * inputs + k] == 1) {
                hot = k;
                ++ones;
            } else if (rows[r * inputs + k] != 0) {
                // A value that is neither 0 nor 1 sets the tally to 2. Later entries can raise it
                // but not lower it, so the row ends as -1 even if it also holds a single 1.
                ones = 2;
            }
        }
        symbols.push_back(ones == 1 ? hot : -1);
    }
    return symbols;
}

// The arguments after the positions are the inputs, the text length, the streams and the steps.
// Row t * 2 + s holds step t of stream s, so streams starting at 'a' and 'd' interleave as a d b e
// c f. Each target is the symbol after its input, and the text is a ring: the target of 'f' is
// 'a'.
TEST(RnnData, TwoStreamsOfThreeStepsOverSixBytes) {
    const std::string text = "abcdef";
    uint64_t positions[2] = {0, 3};
    rnn_batch b = get_rnn_data(reinterpret_cast<const unsigned char *>(text.data()), positions, 256, 6, 2, 3);
    EXPECT_EQ(rnn_hot_symbols(b.x, 6, 256), (std::vector<int>{'a', 'd', 'b', 'e', 'c', 'f'}));
    EXPECT_EQ(rnn_hot_symbols(b.y, 6, 256), (std::vector<int>{'b', 'e', 'c', 'f', 'd', 'a'}));
    // Each stream moves on by the 3 steps it read, modulo the length: 0 becomes 3, and 3 becomes
    // 6, which wraps to 0. The next batch goes on where this one ended.
    EXPECT_EQ(positions[0], 3u);
    EXPECT_EQ(positions[1], 0u);
    // The caller owns both arrays of a batch and gives them back with std::free.
    std::free(b.x);
    std::free(b.y);

    const int tokens[] = {0, 1, 2, 3};
    // One stream starting at token 2 of 4 wraps inside the batch: inputs 2, 3, 0, targets 3, 0, 1,
    // and the position ends at (2 + 3) mod 4 = 1.
    uint64_t at[1] = {2};
    rnn_batch t = get_rnn_token_data(tokens, at, 4, 4, 1, 3);
    EXPECT_EQ(rnn_hot_symbols(t.x, 3, 4), (std::vector<int>{2, 3, 0}));
    EXPECT_EQ(rnn_hot_symbols(t.y, 3, 4), (std::vector<int>{3, 0, 1}));
    EXPECT_EQ(at[0], 1u);
    std::free(t.x);
    std::free(t.y);
}

// Targets are checked as well as inputs: with one step from position 0, the 200 in high and the 4
// and -1 in the token arrays are targets. EXPECT_EXIT runs each call in a child process, so p is
// still 0 for the next one.
TEST(RnnDataDeathTest, SymbolsOutsideTheInputsAreBadChars) {
    const unsigned char with_zero[] = {'a', 'b', 0, 'c'};
    const unsigned char high[] = {'a', 200};
    const int tokens[] = {1, 4};
    const int negative[] = {1, -1};
    uint64_t p[1] = {0};
    EXPECT_EXIT(get_rnn_data(with_zero, p, 256, 4, 1, 3), testing::ExitedWithCode(1), "Bad char");
    EXPECT_EXIT(get_rnn_data(high, p, 128, 2, 1, 1), testing::ExitedWithCode(1), "Bad char");
    EXPECT_EXIT(get_rnn_token_data(tokens, p, 4, 2, 1, 1), testing::ExitedWithCode(1), "Bad char");
    EXPECT_EXIT(get_rnn_token_data(negative, p, 4, 2, 1, 1), testing::ExitedWithCode(1), "Bad char");
    std::vector<float> input(4);
    // Symbol 4 is the first one past an input of four floats.
    EXPECT_EXIT(feed_rnn_symbol(network{}, input, 4), testing::ExitedWithCode(1), "Bad char");
}

// Every word of a token file is a token or the file is refused where it is not one: a stream cut short at the first
// stray word would train on part of the file without a word.
TEST(RnnDataDeathTest, TokenFilesAreWholeNumbersEveryWord) {
    const std::string path = qxtest::temp_dir() + "/rnn_token_words.txt";
    const struct {
        std::string text, message;
    } refused[] = {
        {"1 2 3 abc 4 5\n", "line 1: token 4, 'abc', is not a whole decimal number"},
        {"1 2\n\n3 4x\n", "line 3: token 4, '4x', is not"},
        {"0 2147483648", "line 1: token 2, '2147483648', is not a whole decimal number in the int range"},
        {"1 -2147483649", "line 1: token 2, '-2147483649'"},
        {"5 " + std::string(40, '7'), "line 1: token 2, '777777777777777777777777[.][.][.]'"},
        {std::string("1 \x01\x02 3", 7), "line 1: token 2, a word of binary bytes, is not"},
    };
    for (const auto &r : refused) {
        qxtest::write_file("rnn_token_words.txt", r.text);
        EXPECT_EXIT(read_tokenized_data(path.c_str()), testing::ExitedWithCode(1), "rnn_token_words.txt, " + r.message)
            << r.text;
    }
    // Forms that must stay accepted: a plus sign, tabs, leading zeros read as decimal, a carriage
    // return before the line end, and both ends of the int range.
    qxtest::write_file("rnn_token_words.txt", "+3 -1\t007\r\n2147483647 -2147483648");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so a
    // minus sign before it would negate a wider type.
    EXPECT_EQ(read_tokenized_data(path.c_str()), (std::vector<int>{3, -1, 7, 2147483647, -2147483647 - 1}));
}

// Bytes are numbered from 0, as file offsets, and tokens from 1, as in the token file messages:
// the zero in "a b 0 c" is byte 2, the -1 in {0, 3, -1} is token 3. The anchors of the first
// pattern also demand that the message is printed once, with nothing around it.
TEST(RnnDataDeathTest, TrainingSymbolsAreCheckedOnceNamingTheOffset) {
    const std::vector<unsigned char> text = {'a', 'b', 0, 'c'}, high = {'a', 'b', 'c', 200};
    EXPECT_EXIT(require_text_symbols(text, 256, "t.txt"), testing::ExitedWithCode(1),
                "^t.txt: byte 2 is 0, which no text holds: it is binary, not a text to train on\n$");
    EXPECT_EXIT(require_text_symbols(high, 128, "t.txt"), testing::ExitedWithCode(1),
                "t.txt: byte 3 is 200, past the symbols 0 to 127 the network reads");
    EXPECT_EXIT(require_token_symbols({0, 3, -1}, 4, "k.txt"), testing::ExitedWithCode(1),
                "k.txt: token 3 is -1, outside the symbols 0 to 3");
    EXPECT_EXIT(require_token_symbols({0, 4}, 4, "k.txt"), testing::ExitedWithCode(1), "k.txt: token 2 is 4");
    // The bytes refused for 128 inputs pass for 256, and tokens 0 and 3 are both ends of a
    // 4-symbol range. These calls run in the test process itself, so a wrong refusal would end the
    // whole test program.
    require_text_symbols(high, 256, "t.txt");
    require_token_symbols({0, 3}, 4, "k.txt");
}

TEST(RnnData, TokenFilesAndTables) {
    const std::string tokens = qxtest::write_file("rnn_tokens.txt", "3 1\n 4\t1 5 9\n");
    EXPECT_EQ(read_tokenized_data(tokens.c_str()), (std::vector<int>{3, 1, 4, 1, 5, 9}));
    const std::string table = qxtest::write_file("rnn_table.txt", "red\ngreen\r\nblue\n");
    EXPECT_EQ(read_tokens(table.c_str()), (std::vector<std::string>{"red", "green", "blue"}));
    // A UTF-8 byte order mark at the head of the table must not become part of the first name.
    const std::string marked = qxtest::write_file("rnn_marked_table.txt", "\xEF\xBB\xBFred\ngreen\n");
    EXPECT_EQ(read_tokens(marked.c_str()), (std::vector<std::string>{"red", "green"}));
    const std::vector<std::string> names = read_tokens(table.c_str());
    // With a table a symbol prints as its name and a space. Symbol 3 lies past the three names and
    // prints as its number, and without a table the symbol is written as a bare character: "green
    // ", "3 ", "q".
    testing::internal::CaptureStdout();
    print_rnn_symbol(1, &names);
    print_rnn_symbol(3, &names);
    print_rnn_symbol('q', nullptr);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "green 3 q");
}

TEST(RnnDataDeathTest, EmptyFilesAreRefused) {
    const std::string empty = qxtest::write_file("rnn_empty.txt", "");
    // This file has bytes but no word in it, so it has to be refused by the token count and not by
    // the file size.
    const std::string blanks = qxtest::write_file("rnn_blanks.txt", " \n\t\n");
    EXPECT_EXIT(read_rnn_text(empty.c_str()), testing::ExitedWithCode(1), "Nothing to read in .*rnn_empty.txt");
    EXPECT_EXIT(read_tokenized_data(blanks.c_str()), testing::ExitedWithCode(1), "holds no token");
    EXPECT_EXIT(read_rnn_text("/nonexistent/text"), testing::ExitedWithCode(1), "Couldn't open file");
}

TEST(RnnTraining, OneStepChangesTheWeights) {
    network net = qxtest::apps::parse_test_network(
        "rnn_step.cfg", "[net]\nbatch=2\ntime_steps=2\ninputs=4\nlearning_rate=0.1\n"
                        "[rnn]\nhidden=3\noutput=3\nactivation=tanh\n[connected]\noutput=4\nactivation=linear\n"
                        "[softmax]\n");
    // Streams at 0 and 2 take two steps each, which gives the four rows that batch=2 and
    // time_steps=2 ask for: inputs 0, 2, 1, 3 and targets 1, 3, 2, 0.
    const int tokens[] = {0, 1, 2, 3};
    uint64_t positions[2] = {0, 2};
    rnn_batch b = get_rnn_token_data(tokens, positions, 4, 4, 2, 2);
    const layer &out = net.layers[1];
    // The connected layer has 3 inputs x 4 outputs = 12 weights. They are copied, because the step
    // updates the layer's own array in place and a kept pointer would compare equal to itself.
    const std::vector<float> before(out.weights, out.weights + 12);
    rnn_train_step(net, b.x, b.y);
    EXPECT_NE(std::vector<float>(out.weights, out.weights + 12), before);
    std::free(b.x);
    std::free(b.y);
    free_network(net);
}

// The rows pin a backup at 10, 990 and 1000 and a numbered file at 1000, where both are due
// together. 990 and 1005 lie close to 1000 and must not give a numbered file.
TEST(RnnTraining, CheckpointsDue) {
    const struct {
        int i;
        bool numbered, backup;
    } rows[] = {{1, false, false}, {10, false, true}, {990, false, true}, {1000, true, true}, {1005, false, false}};
    for (const auto &r : rows) {
        const rnn_checkpoints due = rnn_checkpoints_due(r.i);
        EXPECT_EQ(due.numbered, r.numbered) << r.i;
        EXPECT_EQ(due.backup, r.backup) << r.i;
    }
}

}  // namespace qxt_apps_test_rnn
}  // namespace
