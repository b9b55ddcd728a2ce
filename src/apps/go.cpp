// The go command: reads the positions and the "-multi" flag and runs one subcommand.
#include "apps/go.h"

#include <cstdio>
#include <cstring>

#include "apps/detector.h"
#include "apps/go_engine.h"
#include "core/utils.h"

int run_go_command(int argc, char **argv) {
    set_command_usage(argv, "[train/test/valid] [cfg] [weights (optional)]\n"
                            "       subcommands: train, valid, self, test, engine; [cfg2 [weights2]] for self; -multi");
    // The flag is taken first, so that it can never be read as a path wherever it stands.
    const int multi = find_flag_argument(argc, argv, "-multi");
    const int positions = count_positions(argc, argv);
    if (positions < 4) return print_command_usage();
    const char *sub = argv[2];
    warn_unread_arguments(argc, argv, std::strcmp(sub, "self") == 0 ? 7 : 5);
    const char *cfg = argv[3];
    const char *weights = positions > 4 ? argv[4] : nullptr;
    const char *cfg2 = positions > 5 ? argv[5] : nullptr;
    const char *weights2 = positions > 6 ? argv[6] : nullptr;
    if (std::strcmp(sub, "train") == 0) {
        train_go(cfg, weights);
    } else if (std::strcmp(sub, "valid") == 0) {
        valid_go(cfg, weights, multi);
    } else if (std::strcmp(sub, "self") == 0) {
        self_go(cfg, weights, cfg2, weights2, multi);
    } else if (std::strcmp(sub, "test") == 0) {
        test_go(cfg, weights, multi);
    } else if (std::strcmp(sub, "engine") == 0) {
        engine_go(cfg, weights, multi);
    } else {
        return print_command_usage();
    }
    return QX_EXIT_OK;
}
