// The embedding tracker behind set_track_id: the frame history it keeps, and the steps it is made of.
//
// Ownership: the history owns copies of the stored detections' embeddings, probabilities and uncertainties;
// the caller's records are only read and changed in place. The history is process-wide and unguarded.
#pragma once

#include <deque>
#include <vector>

#include "quillax/network.h"
#include "quillax/stream.h"

// A detection kept from an earlier frame, with its own copies of the arrays the tracker reads. Arrays whose
// source pointer was null stay empty (and view() gives null for them).
struct detection_t {
    explicit detection_t(const detection &d);
    // The record as a detection whose prob, embeddings and uncertainty point into this copy; valid while it lives.
    detection view() const;

    detection det;  // the copied record; its pointers are not used
    std::vector<float> embeddings, prob, uncertainty;
};

// One candidate match: an earlier detection (index into the flattened history), a new one (index into the
// caller's array) and the cosine similarity of their embeddings.
struct similarity_detections_t {
    int old_id;
    int new_id;
    float sim;
};

using track_history_t = std::deque<std::vector<detection_t>>;

// The stored frames, oldest first.
const track_history_t &track_history();
// The id the next new track receives.
int next_track_id();
// Forgets every stored frame and starts the ids at 1 again, as at start-up.
void reset_track_history();

// True when any of the detection's class probabilities is greater than thresh.
bool has_class_above_thresh(const detection &d, float thresh);
// The lowest index with the largest probability among those greater than thresh, or -1 when there is none.
int best_class_above_thresh(const detection &d, float thresh);
// True when both detections have a best class above thresh and it is the same one. Detections with different
// class counts are reported (after which a terminal user confirms with a key) and never the same.
bool is_same_best_class(const detection &a, const detection &b, float thresh);
// Gives next_id (then one more) to every detection, in order, without an id that has a class above thresh and
// a count of matched frames (sort_class) above dets_for_track. Returns the next free id.
int assign_new_track_ids(detection *dets, int n, int next_id, float thresh, int dets_for_track);
// Larger similarity first; NaN after every number (a strict weak order, unlike a plain comparison).
bool compare_similarity_desc(const similarity_detections_t &a, const similarity_detections_t &b);
// Cosine similarity of the two detections' embeddings; 0 when either has none or their sizes differ.
float embedding_similarity(const detection &a, const detection &b);
// The score a match needs to beat sim_thresh: similarity mixed with box overlap by track_ciou_norm.
float track_match_score(float sim, const detection &a, const detection &b, float track_ciou_norm);
