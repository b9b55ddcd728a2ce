// Ranking pictures with the comparison network: the pair input, the network's verdict as a sort comparator, the
// Elo update, our own merge sort, and the two commands that use them (sort and battle).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_network_fit.h"
#include "apps/app_support.h"
#include "apps/compare.h"
#include "apps/detector.h"
#include "apps/detector_results.h"
#include "core/list.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "image/image.h"
#include "network/network.h"

// elo_comparator has no parameter for the class, so it is passed here; set it before each sort by
// score.
int elo_sort_class = 0;
int comparison_count = 0;

namespace {
// The verdict of the network on the pair (a, b): its 40 outputs, or null when a picture cannot be read.
float *predict_pair(network net, const compare_candidate *a, const compare_candidate *b) {
    image im1 = load_image_color(a->path, net.w, net.h);
    image im2 = load_image_color(b->path, net.w, net.h);
    std::vector<float> input(static_cast<std::size_t>(net.w) * net.h * 6);
    fill_pair_input(im1, im2, input.data());
    float *out = network_predict(net, input.data());
    free_image(im1);
    free_image(im2);
    return out;
}

// Merges the sorted runs items[0..mid) and items[mid..n). The right item is taken only on a
// positive answer, so ties keep the left one first. Each step moves one item, so the merge ends
// whatever the comparator says.
void merge_runs(compare_candidate *items, compare_candidate *buffer, int mid, int n, candidate_order order) {
    int i = 0, j = mid, k = 0;
    while (i < mid && j < n) buffer[k++] = order(&items[i], &items[j]) > 0 ? items[j++] : items[i++];
    while (i < mid) buffer[k++] = items[i++];
    while (j < n) buffer[k++] = items[j++];
    for (k = 0; k < n; ++k) items[k] = buffer[k];
}

// Both halves use the buffer from its start: they are sorted one after the other, and each merge
// copies its result back before returning. The buffer needs room for n items.
void merge_sort_range(compare_candidate *items, compare_candidate *buffer, int n, candidate_order order) {
    if (n < 2) return;
    const int mid = n / 2;
    merge_sort_range(items, buffer, mid, order);
    merge_sort_range(items + mid, buffer, n - mid, order);
    merge_runs(items, buffer, mid, n, order);
}

// The ranking network (batch 1, a pair input) and the pictures of "data/compare.sort.list".
struct ranking_setup {
    network net;
    path_list pictures{"data/compare.sort.list"};
    char **paths = pictures.paths();
    int count = pictures.size();
    ranking_setup(const char *cfgfile, const char *weightfile) {
        net = load_app_network(cfgfile, weightfile);
        if (!compare_network_takes_pairs(net)) std::exit(QX_EXIT_FAILED);
        require_output_count(net, "compare", cfgfile, 2 * QX_COMPARE_CLASSES, "picture of a pair and class");
        qx_srand(static_cast<unsigned>(std::time(nullptr)));
        // predict_pair fills the input of a single pair; a larger batch would read beyond it.
        set_batch_network(&net, 1);
    }
    ~ranking_setup() { free_network(net); }
    // The destructor frees net, so a copied setup would free the same network twice.
    ranking_setup(const ranking_setup &) = delete;
    ranking_setup &operator=(const ranking_setup &) = delete;
};

double elapsed(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

// How many pictures a class's log lists: half of all, shrunk in each of the first 20 rounds.
int battle_log_lines(int total) {
    // 166 pictures start at 83 and go 74, 66, 58 and so on down to 2 at the twentieth round; 165
    // start at 82 and end at 0.
    int field = total / 2;
    for (int round = 1; round <= 20; ++round) field = battle_next_field(field);
    return field;
}

// Under 166 pictures every class's field is gone by its twentieth round and every log is empty: said before the
// comparisons start, so that empty logs are not taken for a ranking.
void note_empty_logs(int total) {
    if (battle_log_lines(total) > 0) return;
    int needed = total;
    while (battle_log_lines(needed) == 0) ++needed;
    std::fprintf(stderr,
                 "Note: %d pictures are too few to rank: each class's field shrinks to nothing before its last "
                 "round, so every results/battle_N.log will be empty (%d pictures give one line)\n",
                 total, needed);
}
}  // namespace

void fill_pair_input(image a, image b, float *input) {
    // The size is taken from a alone, so b must have the same width and height, and input needs
    // room for twice this many floats.
    const std::size_t half = static_cast<std::size_t>(a.w) * a.h * 3;
    std::copy(a.data, a.data + half, input);
    std::copy(b.data, b.data + half, input + half);
}

void elo_update(compare_candidate *a, compare_candidate *b, int k, int result) {
    float &sa = a->class_scores[k];
    float &sb = b->class_scores[k];
    // Both expectations are worked out before either score changes, because sa and sb are
    // references into the score arrays. At 1500 each, the winner takes 16 points from the loser;
    // at 1900 against 1500, ea is about .91, so a win adds about 3 and a loss costs about 29.
    const float ea = static_cast<float>(1 / (1 + std::pow(10.0, (static_cast<double>(sb) - sa) / 400)));
    const float eb = static_cast<float>(1 / (1 + std::pow(10.0, (static_cast<double>(sa) - sb) / 400)));
    const float score_a = result ? 1.f : 0.f;
    const float score_b = result ? 0.f : 1.f;
    sa += 32 * (score_a - ea);
    sb += 32 * (score_b - eb);
}

int elo_comparator(const compare_candidate *a, const compare_candidate *b) {
    const float sa = a->class_scores[elo_sort_class], sb = b->class_scores[elo_sort_class];
    if (sa == sb) return 0;
    return sa > sb ? -1 : 1;
}

int bbox_comparator(const compare_candidate *a, const compare_candidate *b) {
    ++comparison_count;
    const float *out = predict_pair(a->net, a, b);
    const int k = a->class_index;
    // merge_runs puts b first on 1, so winners move towards the end of the list. Equal scores
    // count as a loss for a.
    return out[2 * k] > out[2 * k + 1] ? 1 : -1;
}

// One prediction holds the scores of every class, so with cls -1 a single comparison updates them
// all. class_count must not go above 20, as the loop reads two outputs per class. On equal scores
// b wins.
void bbox_fight(network net, compare_candidate *a, compare_candidate *b, int class_count, int cls) {
    const float *out = predict_pair(net, a, b);
    ++comparison_count;
    for (int k = 0; k < class_count; ++k) {
        if (cls == -1 || k == cls) elo_update(a, b, k, out[2 * k] > out[2 * k + 1]);
    }
}

void merge_sort_candidates(compare_candidate *items, int n, candidate_order order) {
    std::vector<compare_candidate> buffer(static_cast<std::size_t>(n > 0 ? n : 0));
    merge_sort_range(items, buffer.data(), n, order);
}

void SortMaster3000(const char *cfgfile, const char *weightfile) {
    ranking_setup setup(cfgfile, weightfile);
    const int N = setup.count;
    std::vector<compare_candidate> boxes(static_cast<std::size_t>(N));
    // class_scores may be null here because bbox_comparator reads only the network, the path and
    // class_index; elo_comparator would follow the pointer.
    for (int i = 0; i < N; ++i) boxes[i] = {setup.net, setup.paths[i], 7, 0, QX_ELO_START, nullptr};
    std::printf("Sorting %d boxes...\n", N);
    std::clock_t time = std::clock();
    // Each comparison loads two pictures and runs the network once. Eight pictures need at most 4
    // + 6 + 7 = 17 comparisons.
    merge_sort_candidates(boxes.data(), N, bbox_comparator);
    for (const compare_candidate &b : boxes) std::printf("%s\n", b.path);
    std::printf("Sorted in %d compares, %f secs\n", comparison_count, elapsed(time));
}

void BattleRoyaleWithCheese(const char *cfgfile, const char *weightfile) {
    const int classes = QX_COMPARE_CLASSES;
    // The logs are written after hours of comparisons: a folder that cannot take them is found now.
    require_writable_folder("results");
    ranking_setup setup(cfgfile, weightfile);
    const int total = setup.count;
    // One block for all pictures, with picture i's scores at i * classes. The candidates point
    // into it, so it must not be resized while they are in use.
    std::vector<float> scores(static_cast<std::size_t>(total) * classes, QX_ELO_START);
    std::vector<compare_candidate> boxes(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i)
        boxes[i] = {setup.net, setup.paths[i], 0, classes, QX_ELO_START, scores.data() + i * classes};
    std::printf("Battling %d boxes...\n", total);
    note_empty_logs(total);
    std::clock_t start = std::clock();
    for (int round = 1; round <= 4; ++round) {
        std::clock_t round_time = std::clock();
        std::printf("Round: %d\n", round);
        shuffle(boxes.data(), total, sizeof(compare_candidate));
        // Neighbours after the shuffle fight, and an odd last picture sits the round out. Scores
        // stay with their picture, since the shuffle moves the pointer along with the path.
        for (int j = 0; j < total / 2; ++j) bbox_fight(setup.net, &boxes[2 * j], &boxes[2 * j + 1], classes, -1);
        std::printf("Round: %f secs, %d remaining\n", elapsed(round_time), total);
    }
    for (int c = 0; c < classes; ++c) {
        int N = total;
        elo_sort_class = c;
        // Sorts all pictures again, because the class before left them in the order of its own
        // scores; only then is the better half at the front.
        merge_sort_candidates(boxes.data(), total, elo_comparator);
        N /= 2;
        for (int round = 1; round <= 100; ++round) {
            std::clock_t round_time = std::clock();
            std::printf("Round: %d\n", round);
            shuffle_in_parts(boxes.data(), N, sizeof(compare_candidate), 10);
            for (int j = 0; j < N / 2; ++j) bbox_fight(setup.net, &boxes[2 * j], &boxes[2 * j + 1], classes, c);
            merge_sort_candidates(boxes.data(), N, elo_comparator);
            // The field was sorted just above, so the cut drops the lowest scores. From round 21
            // it stays fixed and the other 80 rounds only refine the order.
            if (round <= 20) N = battle_next_field(N);
            std::printf("Round: %f secs, %d remaining\n", elapsed(round_time), N);
        }
        std::string log_name("results/battle_");
        log_name.append(std::to_string(c));
        log_name.append(".log");
        staged_file log(log_name);
        for (int i = 0; i < N; ++i)
            std::fprintf(log.fp(), "%s %f\n", boxes[i].path, static_cast<double>(boxes[i].class_scores[c]));
        log.finish();
    }
    std::printf("Tournament in %d compares, %f secs\n", comparison_count, elapsed(start));
}
