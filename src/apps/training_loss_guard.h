// The trainers' guard against a loss that is no longer a number. A NaN or infinite loss means the weights it came
// from are broken, and every checkpoint written after it would save them over the good ones: the trainer stops at
// once, through the fatal path, with a message naming the iteration, and the checkpoints written before stay as
// they are. A network that trains on a GPU with try_fix_nan set repairs its NaN and infinite values on the device
// as it trains; its trainer goes on (its running loss restarts from the next loss).
#pragma once

#include "quillax/network.h"

// Returns when loss is finite (or the network repairs itself, as above); otherwise "Training stopped at iteration
// <iteration>: the loss is <loss> ..." on standard error, then the fatal exit (status 1). iteration is the count
// the trainer prints on its progress lines.
void stop_on_broken_loss(const network &net, float loss, long iteration);
