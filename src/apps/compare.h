// The comparison command: a network that sees two pictures at once (six input channels) and gives two scores for
// each of 20 classes, the first picture winning a class when its score is the greater. It trains on picture
// pairs, is checked against truth pairs, sorts a picture list with itself as the comparator, and ranks pictures
// per class in an Elo tournament.
#pragma once

#include "quillax/image.h"
#include "quillax/network.h"

constexpr int QX_COMPARE_CLASSES = 20;
constexpr float QX_ELO_START = 1500;

// One picture in a sort or tournament; moved by value when sorted and shuffled (the score array is shared).
struct compare_candidate {
    network net;
    const char *path;
    int class_index;  // the class the sort compares by
    int class_count;
    float score;
    float *class_scores;  // class_count Elo scores
};

// "compare train|valid|sort|battle <cfg> [weights]": returns the exit status (2 with the usage for a short line).
int run_compare_command(int argc, char **argv);

// Trains on the pairs of "data/compare.train.list" until max_batches (for ever when it is 0), saving into
// "backup/".
void train_compare(const char *cfgfile, const char *weightfile);
// Prints the agreement with the truth pairs of "data/compare.val.list", in 10 parts.
void validate_compare(const char *cfgfile, const char *weightfile);
// Sorts "data/compare.sort.list" by class 7 and prints the sorted paths.
void SortMaster3000(const char *cfgfile, const char *weightfile);
// Ranks "data/compare.sort.list" per class and writes "results/battle_<class>.log".
void BattleRoyaleWithCheese(const char *cfgfile, const char *weightfile);

// The first line of validation part p (0..9) of a list of pair_count pairs, and the part's pair count.
int compare_part_first_line(int part, int pair_count);
int compare_part_pairs(int part, int pair_count);
// The field of a class's tournament after one of its first 20 rounds: nine tenths, rounded down to an even count.
int battle_next_field(int field);
// Minor checkpoints every 100 steps of an epoch; the learning rate drops tenfold at epochs 22, 44, ...
bool compare_minor_checkpoint_due(int minor);
bool compare_rate_drop_due(int epoch);

// Refuses (with a message; false) a network whose input is not one pair of three-channel pictures.
bool compare_network_takes_pairs(const network &net);
// The network input of a pair: a's three planes, then b's (both at the network's size).
void fill_pair_input(image a, image b, float *input);

// Elo update of class k after one comparison (result set: a won). K = 32, scale 400.
void elo_update(compare_candidate *a, compare_candidate *b, int k, int result);
// Orders by the score of class elo_sort_class, higher first.
int elo_comparator(const compare_candidate *a, const compare_candidate *b);
extern int elo_sort_class;
extern int comparison_count;
// The network's verdict by a's class_index: 1 when a wins (a goes after b), else -1; never 0.
int bbox_comparator(const compare_candidate *a, const compare_candidate *b);
// One comparison of a and b; Elo update of class `cls`, or of every class below class_count when cls is -1.
void bbox_fight(network net, compare_candidate *a, compare_candidate *b, int class_count, int cls);

// A stable merge sort: each comparison is made once and its answer taken as given, so an inconsistent comparator
// (a network's verdicts) still leaves a permutation of the input.
using candidate_order = int (*)(const compare_candidate *, const compare_candidate *);
void merge_sort_candidates(compare_candidate *items, int n, candidate_order order);
