// A stand-in for the external GTP program the Go command runs ("./gnugo --mode gtp < game.txt") for scoring and
// dead-stone lists: it answers "= " and an empty line to each command but the last, then prints `last` (printf
// escapes allowed, no quotes) and exits with `status`. Written into the working directory.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace qxtest::go {

inline void write_scoring_stand_in(const char *last, int status = 0) {
    std::FILE *f = std::fopen("gnugo", "w");
    if (!f) std::abort();
    std::fprintf(f,
                 "#!/bin/sh\nn=$(wc -l)\ni=1\nwhile [ \"$i\" -lt \"$n\" ]; do printf '= \\n\\n'; i=$((i+1)); done\n"
                 "printf '%s'\nexit %d\n",
                 last, status);
    std::fclose(f);
    chmod("gnugo", 0755);
}

}  // namespace qxtest::go
