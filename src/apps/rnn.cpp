// The rnn command: reads its options and positions and runs one subcommand.
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "apps/detector.h"
#include "apps/rnn.h"
#include "core/utils.h"

// Sorts one command line into its parts and hands them to a single subcommand handler. The usage
// text is set first, then the options are read, then the positions; the third entry picks the
// handler, which gets just the values it takes. The handlers give no status back, so a normal
// return from one leads to QX_EXIT_OK.
int run_rnn_command(int argc, char **argv) {
    set_command_usage(argv, "[train/test/valid] [cfg] [weights (optional)]\n"
                            "       subcommands: train, valid, validtactic, vec, generate, generatetactic; options: "
                            "-file, -seed, -len, -temp, -srand, -clear, -tokenized, -tokens");
    if (count_positions(argc, argv) < 4) return print_command_usage();
    const char *filename = find_string_argument(argc, argv, "-file", "data/corvellan.txt");
    const char *seed = find_string_argument(argc, argv, "-seed", "\n\n");
    const int len = find_int_argument(argc, argv, "-len", 1000, {0, INT_MAX});
    // The softmax divides by the temperature: 0 gives NaN and below it the least likely symbols win.
    const float temp = find_float_argument(argc, argv, "-temp", .7f, {0, DBL_MAX, true});
    // The default is the clock in whole seconds, so runs started in different seconds get
    // different values; giving -srand makes the value repeatable.
    const int rseed =
        find_int_argument(argc, argv, "-srand", static_cast<int>(std::time(nullptr)), {INT_MIN, INT_MAX});
    const int clear = find_flag_argument(argc, argv, "-clear");
    const int tokenized = find_flag_argument(argc, argv, "-tokenized");
    const char *tokens = find_string_argument(argc, argv, "-tokens", nullptr);
    // Counted anew once the options are read; this count decides below whether argv[4] is taken as
    // the weights.
    const int positions = count_positions(argc, argv);
    if (positions < 4) return print_command_usage();
    warn_unread_arguments(argc, argv, 5);
    const char *sub = argv[2];
    const char *cfg = argv[3];
    const char *weights = positions > 4 ? argv[4] : nullptr;
    if (std::strcmp(sub, "train") == 0) {
        train_char_rnn(cfg, weights, filename, clear, tokenized);
    } else if (std::strcmp(sub, "valid") == 0) {
        valid_char_rnn(cfg, weights, seed);
    } else if (std::strcmp(sub, "validtactic") == 0) {
        valid_tactic_rnn(cfg, weights, seed);
    } else if (std::strcmp(sub, "vec") == 0) {
        vec_char_rnn(cfg, weights, seed);
    } else if (std::strcmp(sub, "generate") == 0) {
        test_char_rnn(cfg, weights, len, seed, temp, rseed, tokens);
    } else if (std::strcmp(sub, "generatetactic") == 0) {
        test_tactic_rnn(cfg, weights, len, temp, rseed, tokens);
    } else {
        // An unknown subcommand is noticed only here, after the options have been read and
        // checked.
        return print_command_usage();
    }
    return QX_EXIT_OK;
}
