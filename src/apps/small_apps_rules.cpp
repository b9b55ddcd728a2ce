// When the small trainers save, as small pure functions, and the vid command, which does nothing.
#include "apps/small_apps.h"

bool dice_checkpoint_due(int i) { return i % 100 == 0; }
bool super_numbered_checkpoint_due(int i) { return i % 1000 == 0; }
bool super_backup_due(int i) { return i % 100 == 0; }
bool voc_trainer_checkpoint_due(int i) { return i % 1000 == 0 || i == 600; }
bool hundredth_iteration(int current) { return current % 100 == 0; }

bool next_epoch(uint64_t seen, int images, int *epoch) {
    const int now = images > 0 ? static_cast<int>(seen / static_cast<uint64_t>(images)) : *epoch;
    if (now <= *epoch) return false;
    *epoch = now;
    return true;
}

int run_vid_command(int, char **) { return 0; }
