// The command-line side of the network utility commands: positions, usage texts, the output check made before
// any work, and the call of each command.
#include "apps/net_tools.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/detector.h"
#include "apps/detector_train.h"
#include "core/utils.h"

namespace {
struct tool {
    const char *word;
    const char *usage;  // after "<program> <word> "
    int positions;      // the entries the command needs, the program and the word included
};

constexpr tool kTools[] = {
    {"average", "<cfg> <output weights> <weights> [weights ...]", 5},
    {"rgbgr", "<cfg> <weights> <output weights>", 5},
    {"reset", "<cfg> <weights> <output weights>", 5},
    {"denormalize", "<cfg> <weights> <output weights>", 5},
    {"statistics", "<cfg> <weights>", 4},
    {"normalize", "<cfg> <weights> <output weights>", 5},
    {"rescale", "<cfg> <weights> <output weights>", 5},
    {"ops", "<cfg>", 3},
    {"speed", "<cfg> [evaluations]", 3},
    {"oneoff", "<cfg> <weights> <output weights>", 5},
    {"partial", "<cfg> <weights> <output weights> <layers>", 6},
    {"visualize", "<cfg> [weights]", 3},
};

// The folder the output file goes to must take new files: the weights are written to a temporary name there.
bool output_writable(const char *path) {
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (backup_folder_writable(dir.c_str()) && path[slash == std::string::npos ? 0 : slash + 1]) return true;
    std::fprintf(stderr, "Couldn't open file: %s\n", path);
    return false;
}

// The number the command reads (speed: evaluations, 0 for the default; partial: the layers kept), else 0.
int read_tool_count(const tool &t, int positions, char **argv) {
    const std::string word = t.word;
    if (word == "speed" && positions > 3) return read_int_argument(argv[3], "the evaluations", {0, INT_MAX});
    return word == "partial" ? read_int_argument(argv[5], "the layers", {0, INT_MAX}) : 0;
}

int run(const tool &t, int positions, char **argv, int count) {
    const std::string word = t.word;
    if (word == "average") {
        average_networks(argv[2], argv[3], argv + 4, positions - 4);
    } else if (word == "statistics") {
        statistics_net(argv[2], argv[3]);
    } else if (word == "ops") {
        count_network_operations(argv[2]);
    } else if (word == "speed") {
        speed_test(argv[2], count);
    } else if (word == "visualize") {
        visualize_net(argv[2], positions > 3 ? argv[3] : nullptr);
    } else if (word == "partial") {
        partial_weights(argv[2], argv[3], argv[4], count);
    } else if (word == "oneoff") {
        return oneoff_net(argv[2], argv[3], argv[4]);
    } else {
        using three_paths = void (*)(const char *, const char *, const char *);
        three_paths f = word == "rgbgr" ? rgbgr_net : word == "reset" ? reset_normalize_net
                      : word == "denormalize" ? denormalize_net : word == "normalize" ? normalize_net : rescale_net;
        f(argv[2], argv[3], argv[4]);
    }
    return QX_EXIT_OK;
}

// The entries a command reads: all for average, one optional more for speed and visualize.
int entries_read(const tool &t, int positions) {
    const std::string word = t.word;
    if (word == "average") return positions;
    return word == "speed" || word == "visualize" ? t.positions + 1 : t.positions;
}
}  // namespace

int run_network_tool(int argc, char **argv) {
    for (const tool &t : kTools) {
        if (std::strcmp(argv[1], t.word) != 0) continue;
        set_command_usage(argv, t.usage);
        int positions = count_positions(argc, argv);
        if (positions < t.positions) return print_command_usage();
        const int count = read_tool_count(t, positions, argv);
        warn_unread_arguments(argc, argv, entries_read(t, positions));
        bool writes = t.positions >= 5;
        const char *out = std::strcmp(t.word, "average") == 0 ? argv[3] : argv[4];
        if (writes && !output_writable(out)) return QX_EXIT_FAILED;
        return run(t, positions, argv, count);
    }
    std::fprintf(stderr, "Not a network tool: %s\n", argv[1]);
    return QX_EXIT_USAGE;
}
