// The trainers' stop on a NaN or infinite loss.
#include "apps/training_loss_guard.h"

#include <cmath>
#include <cstdio>

#include "core/fatal.h"

void stop_on_broken_loss(const network &net, float loss, long iteration) {
    if (std::isfinite(loss)) return;
    // The device passes mend NaN and infinite values only on a GPU; on the CPU the option changes nothing.
    if (net.try_fix_nan && net.gpu_index >= 0) return;
    std::fflush(stdout);
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "Training stopped at iteration %ld: the loss is %f; the weights are broken, so nothing more is "
                  "saved (the checkpoints written before are kept)",
                  iteration, static_cast<double>(loss));
    std::fprintf(stderr, "%s\n", summary);
    fatal_exit(summary);
}
