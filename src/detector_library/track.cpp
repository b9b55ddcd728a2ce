// The embedding tracker: matches a frame's detections to those kept from the last frames by appearance and
// overlap, hands out track ids, and hides detections whose tracks are still too short.
#include "detector_library/track.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_set>

#include "core/utils.h"
#include "heads/box.h"
#include "math/blas.h"

namespace {

struct TrackerState {
    track_history_t history;
    // Starts at 1 because a track_id of 0 marks a detection that has no track yet.
    int next_id = 1;
};

TrackerState &tracker() {
    static TrackerState state;
    return state;
}

std::vector<float> copy_array(const float *src, int n) {
    return src && n > 0 ? std::vector<float>(src, src + n) : std::vector<float>();
}

const float *data_or_null(const std::vector<float> &v) { return v.empty() ? nullptr : v.data(); }

// Every stored detection, oldest frame first, each frame's records in order (views into the history).
std::vector<detection> flatten_history(const track_history_t &history) {
    std::vector<detection> old;
    for (const auto &frame : history)
        for (const detection_t &d : frame) old.push_back(d.view());
    return old;
}

std::vector<similarity_detections_t> similarity_pairs(const std::vector<detection> &old, const detection *dets,
                                                      int n) {
    std::vector<similarity_detections_t> pairs;
    pairs.reserve(old.size() * static_cast<std::size_t>(n));
    for (std::size_t o = 0; o < old.size(); ++o)
        for (int i = 0; i < n; ++i)
            pairs.push_back({static_cast<int>(o), i, embedding_similarity(dets[i], old[o])});
    // Stable, so that equal similarities keep the order of the earlier frames and records.
    std::stable_sort(pairs.begin(), pairs.end(), compare_similarity_desc);
    return pairs;
}

// Each new detection takes the best-scoring earlier record and track still free; a later pair with a higher
// score may move it, and the track it took first stays used for this frame.
void match_to_history(detection *dets, int n, const std::vector<detection> &old, float thresh, float sim_thresh,
                      float track_ciou_norm) {
    // Marks records by their index in the flattened history, since records without a track cannot
    // be told apart by id.
    std::vector<char> old_used(old.size(), 0);
    std::unordered_set<int> tracks_used;
    // Pairs come in order of raw similarity, but the mixed score decides. With track_ciou_norm
    // 0.4, a pair of similarity 0.9 and overlap 0.1 scores 0.58; a later pair of the same
    // detection with 0.8 and 0.9 scores 0.84 and replaces it.
    for (const similarity_detections_t &p : similarity_pairs(old, dets, n)) {
        const detection &o = old[p.old_id];
        detection &d = dets[p.new_id];
        if (old_used[p.old_id] || tracks_used.count(o.track_id)) continue;
        if (!is_same_best_class(d, o, thresh)) continue;
        const float s = track_match_score(p.sim, d, o, track_ciou_norm);
        // Written as a negated test so that a NaN score is rejected too. The value of d.sim on
        // entry also counts: a match must beat what the caller left there.
        if (!(s > sim_thresh && s > d.sim)) continue;
        d.sim = s;
        d.track_id = o.track_id;
        // Extends the earlier record's count by one, so sort_class grows along a chain of matches;
        // an unmatched detection keeps the value it came with.
        d.sort_class = o.sort_class + 1;
        old_used[p.old_id] = 1;
        // Id 0 is left out because all records without a track share it: marking it once would bar
        // every other such record from matching in this frame.
        if (o.track_id != 0) tracks_used.insert(o.track_id);
    }
}

void store_frame(const detection *dets, int n, float thresh, int history_size) {
    std::vector<detection_t> frame;
    // Detections without a class above thresh are not kept. A frame where none qualifies is still
    // pushed as an empty one, so it ages the history like any other.
    for (int i = 0; i < n; ++i)
        if (has_class_above_thresh(dets[i], thresh)) frame.emplace_back(dets[i]);
    track_history_t &history = tracker().history;
    // One frame is added and at most one removed per call. With a size of 3 the fourth push drops
    // the oldest; with 0 the new frame is dropped at once.
    history.push_back(std::move(frame));
    // A negative size compares as a huge unsigned one: the history is then never trimmed.
    if (static_cast<uint64_t>(history.size()) > static_cast<uint64_t>(static_cast<int64_t>(history_size)))
        history.pop_front();
}

void hide_short_tracks(detection *dets, int n, int dets_for_show) {
    // Hiding means zeroing the class probabilities in the caller's own arrays; the box, track id
    // and count stay.
    for (int i = 0; i < n; ++i)
        if (dets[i].sort_class < dets_for_show && dets[i].prob)
            std::fill(dets[i].prob, dets[i].prob + std::max(dets[i].classes, 0), 0.0f);
}

}  // namespace

detection_t::detection_t(const detection &d)
    : det(d),
      embeddings(copy_array(d.embeddings, d.embedding_size)),
      prob(copy_array(d.prob, d.classes)),
      uncertainty(copy_array(d.uncertainty, 4)) {
    // The caller may free or overwrite its arrays before the next frame, so none of its pointers
    // are kept. The mask is not copied, and a view therefore has a null one.
    det.prob = det.mask = det.uncertainty = det.embeddings = nullptr;
}

detection detection_t::view() const {
    detection d = det;
    // The casts are needed only because detection holds non-const pointers; a view is for reading,
    // as writes would alter the stored record.
    d.prob = const_cast<float *>(data_or_null(prob));
    d.uncertainty = const_cast<float *>(data_or_null(uncertainty));
    d.embeddings = const_cast<float *>(data_or_null(embeddings));
    return d;
}

const track_history_t &track_history() { return tracker().history; }

int next_track_id() { return tracker().next_id; }

void reset_track_history() {
    tracker().history.clear();
    tracker().next_id = 1;
}

bool has_class_above_thresh(const detection &d, float thresh) { return best_class_above_thresh(d, thresh) >= 0; }

int best_class_above_thresh(const detection &d, float thresh) {
    int best = -1;
    // With thresh 0.5, probabilities 0.3, 0.7, 0.7 give index 1: the later equal value does not
    // replace it. A null array gives -1.
    for (int j = 0; d.prob && j < d.classes; ++j)
        if (d.prob[j] > thresh && (best < 0 || d.prob[j] > d.prob[best])) best = j;
    return best;
}

bool is_same_best_class(const detection &a, const detection &b, float thresh) {
    if (a.classes != b.classes) {
        std::printf(" Error: det1.classes != det2.classes \n");
        wait_for_key_if_interactive();
        return false;
    }
    const int best = best_class_above_thresh(a, thresh);
    // The first test matters: two detections with no class above thresh both give -1 and would
    // otherwise count as the same.
    return best >= 0 && best == best_class_above_thresh(b, thresh);
}

int assign_new_track_ids(detection *dets, int n, int next_id, float thresh, int dets_for_track) {
    // The comparison is strict: with dets_for_track 2, a detection needs a sort_class of at least
    // 3. One matched to a record without a track still has id 0 and so can qualify here.
    for (int i = 0; i < n; ++i)
        if (dets[i].track_id == 0 && has_class_above_thresh(dets[i], thresh) && dets[i].sort_class > dets_for_track)
            dets[i].track_id = next_id++;
    return next_id;
}

bool compare_similarity_desc(const similarity_detections_t &a, const similarity_detections_t &b) {
    if (std::isnan(a.sim)) return false;
    return std::isnan(b.sim) || a.sim > b.sim;
}

float embedding_similarity(const detection &a, const detection &b) {
    // Equal sizes are required because one length is used to read both arrays. With a similarity
    // of 0, only the overlap part of track_match_score is left to carry a match.
    if (!a.embeddings || !b.embeddings || a.embedding_size != b.embedding_size || a.embedding_size <= 0) return 0;
    return cosine_similarity(a.embeddings, b.embeddings, a.embedding_size);
}

float track_match_score(float sim, const detection &a, const detection &b, float track_ciou_norm) {
    return sim * (1 - track_ciou_norm) + box_iou(a.bbox, b.bbox) * track_ciou_norm;
}

extern "C" void set_track_id(detection *new_dets, int new_dets_num, float thresh, float sim_thresh,
                             float track_ciou_norm, int deque_history_size, int dets_for_track, int dets_for_show) {
    try {
        // A null array or negative count is handled as an empty frame, which still enters the
        // history.
        const int n = new_dets ? std::max(new_dets_num, 0) : 0;
        TrackerState &state = tracker();
        {
            // The views point into the stored records, so they go out of scope before store_frame
            // can drop the oldest frame.
            const std::vector<detection> old = flatten_history(state.history);
            match_to_history(new_dets, n, old, thresh, sim_thresh, track_ciou_norm);
        }
        // Ids are given out before the frame is stored, so that the next frame's matches inherit
        // them.
        state.next_id = assign_new_track_ids(new_dets, n, state.next_id, thresh, dets_for_track);
        store_frame(new_dets, n, thresh, deque_history_size);
        // Must come last: store_frame has copied the real probabilities by now. Zeroed earlier,
        // short tracks would fail the threshold for any thresh of 0 or more, never be stored, and
        // so never grow long enough to be shown.
        hide_short_tracks(new_dets, n, dets_for_show);
    } catch (...) {
        std::fprintf(stderr, " Error in set_track_id() function \n");
    }
}
