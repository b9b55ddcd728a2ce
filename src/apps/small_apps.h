// The small training applications: dice (dice faces), super and voxel (super-resolution), tag (picture tags),
// writing (a grey picture predicted from a picture), vid (nothing), and a region-detector trainer on a VOC list
// that no command word reaches. Each trains on a fixed list file and tests on pictures named on the command line
// or read from standard input.
#pragma once

#include <cstdint>

// Handlers: "<word> <subcommand> <cfg> [weights] [picture]"; each returns the exit status (2 with the usage for a
// line of fewer than four positions; vid does nothing and returns 0).
int run_dice_command(int argc, char **argv);
int run_super_command(int argc, char **argv);
int run_voxel_command(int argc, char **argv);
int run_tag_command(int argc, char **argv);
int run_writing_command(int argc, char **argv);
int run_vid_command(int argc, char **argv);
int run_voc_trainer(int argc, char **argv);

void train_dice(const char *cfgfile, const char *weightfile);
void validate_dice(const char *cfgfile, const char *weightfile);
void test_dice(const char *cfgfile, const char *weightfile, const char *filename);
void train_super(const char *cfgfile, const char *weightfile);
void test_super(const char *cfgfile, const char *weightfile, const char *filename);
void train_tag(const char *cfgfile, const char *weightfile, int clear);
void test_tag(const char *cfgfile, const char *weightfile, const char *filename);
void train_writing(const char *cfgfile, const char *weightfile);
void test_writing(const char *cfgfile, const char *weightfile, const char *filename);
void train_voc_trainer(const char *cfgfile, const char *weightfile);

// ---- when the trainers save (i: the trainer's own step count; current: the network's iteration) ----
// dice: the learning rate drops tenfold and "_<i>" is saved.
bool dice_checkpoint_due(int i);
// super and voxel: "_<i>" every 1000 steps, ".backup" every 100.
bool super_numbered_checkpoint_due(int i);
bool super_backup_due(int i);
// The VOC trainer: at step 600 and every 1000 steps.
bool voc_trainer_checkpoint_due(int i);
// tag ".backup" and writing "_batch_<current>": every 100 iterations.
bool hundredth_iteration(int current);
// tag and writing: true (epoch advanced) when seen / images (whole part) has passed the epoch.
bool next_epoch(uint64_t seen, int images, int *epoch);
