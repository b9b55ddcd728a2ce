// The go command: "go train|valid|self|test|engine <cfg> [weights] [cfg2 [weights2]] [-multi]", and the training
// and validation of a policy network on 94-byte game records ("backup/go.train", "backup/go.test").
#pragma once

#include "apps/go_board.h"
#include "quillax/network.h"

// Returns the exit status: 2 with the usage for a short line or an unknown subcommand.
int run_go_command(int argc, char **argv);

// n training samples from random records: input i is the record's board (mover's view) with the move's cell
// cleared, truth i one-hot at the move; both mirrored at random and turned by a random number of quarter turns.
void random_go_moves(go_records records, float *inputs, float *truths, int n);

// The checkpoints due after a training step that reached `iteration` with `seen` images over `records` records,
// the last epoch saved being `epoch`: an epoch file when seen / records passed it, the backup every 100
// iterations and a numbered backup every 10000.
struct go_checkpoints {
    bool epoch, backup, numbered_backup;
};
go_checkpoints go_checkpoints_due(int iteration, long long seen, int records, int epoch);

// One training step on a staged batch and, when it completes an iteration (every subdivisions steps), the weight
// update, which the step alone does not make; updated tells which. Returns the step's cost.
float go_train_step(network net, float *x, float *y, bool *updated);

void train_go(const char *cfgfile, const char *weightfile);
void valid_go(const char *cfgfile, const char *weightfile, int multi);
