// The refusal of an unknown subcommand, shared by the small applications' dispatchers.
#include "apps/subcommand_refusal.h"

#include <cstdio>

#include "apps/app_support.h"

int refuse_subcommand(char **argv, const char *known) {
    std::fprintf(stderr, "%s: there is no subcommand %s (%s)\n", argv[1], argv[2], known);
    return print_app_usage(argv);
}
