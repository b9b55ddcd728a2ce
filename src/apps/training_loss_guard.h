// The trainers' guard against a loss or weights that are no longer numbers. A NaN or infinite loss means the
// weights it came from are broken, and every checkpoint written after it would save them over the good ones; the
// step's own update can break them too, after a loss that was still finite. So after each step the trainer stops at
// once, through the fatal path, with a message naming the iteration, and the checkpoints written before stay as
// they are. A network that trains on a GPU with try_fix_nan set repairs its NaN and infinite values on the device
// as it trains; its trainer goes on (its running loss restarts from the next loss).
#pragma once

#include "quillax/network.h"

// Returns when the step went well; otherwise "Training stopped at iteration <iteration>: ..." on standard error,
// then the fatal exit (status 1). iteration is the count the trainer prints on its progress lines. On the CPU the
// trained parameters of every layer are checked as well (on a GPU they stay on the device).
void stop_on_broken_loss(const network &net, float loss, long iteration);
