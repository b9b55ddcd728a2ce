// The command-line side of the network utility commands: positions, usage texts, the output check made before
// any work, and the call of each command.
#include "apps/net_tools.h"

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

// A whole non-negative number, or -1.
int read_count(const char *text) {
    long value = 0;
    if (!read_whole_number(text, &value) || value < 0 || value > 0x7fffffff) return -1;
    return static_cast<int>(value);
}

// The folder the output file goes to must take new files: the weights are written to a temporary name there.
bool output_writable(const char *path) {
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (backup_folder_writable(dir.c_str()) && path[slash == std::string::npos ? 0 : slash + 1]) return true;
    std::fprintf(stderr, "Couldn't open file: %s\n", path);
    return false;
}

int run(const tool &t, int positions, char **argv) {
    const std::string word = t.word;
    if (word == "average") {
        average_networks(argv[2], argv[3], argv + 4, positions - 4);
    } else if (word == "statistics") {
        statistics_net(argv[2], argv[3]);
    } else if (word == "ops") {
        count_network_operations(argv[2]);
    } else if (word == "speed") {
        speed_test(argv[2], positions > 3 ? read_count(argv[3]) : 0);
    } else if (word == "visualize") {
        visualize_net(argv[2], positions > 3 ? argv[3] : nullptr);
    } else if (word == "partial") {
        partial_weights(argv[2], argv[3], argv[4], read_count(argv[5]));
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

bool counts_valid(const tool &t, int positions, char **argv) {
    const std::string word = t.word;
    if (word == "speed" && positions > 3) return read_count(argv[3]) >= 0;
    if (word == "partial") return read_count(argv[5]) >= 0;
    return true;
}
}  // namespace

int run_network_tool(int argc, char **argv) {
    for (const tool &t : kTools) {
        if (std::strcmp(argv[1], t.word) != 0) continue;
        int positions = count_positions(argc, argv);
        if (positions < t.positions || !counts_valid(t, positions, argv)) {
            std::fprintf(stderr, "usage: %s %s %s\n", argv[0], t.word, t.usage);
            return QX_EXIT_USAGE;
        }
        bool writes = t.positions >= 5;
        const char *out = std::strcmp(t.word, "average") == 0 ? argv[3] : argv[4];
        if (writes && !output_writable(out)) return QX_EXIT_FAILED;
        return run(t, positions, argv);
    }
    std::fprintf(stderr, "Not a network tool: %s\n", argv[1]);
    return QX_EXIT_USAGE;
}
