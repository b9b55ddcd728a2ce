// Non-maximum suppression over detection records and over parallel box and probability arrays.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "heads/box.h"
#include "core/utils.h"

namespace {

// Highest first, NaN below every number: -1 when a ranks before b, 1 after, 0 when they tie.
int compare_scores(float a, float b) {
    bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
    if (a > b) return -1;
    if (a < b) return 1;
    return 0;
}

float sort_score(const detection &d, int sort_class) { return sort_class < 0 ? d.objectness : d.prob[sort_class]; }

// Moves records whose objectness is exactly 0 to the end; returns how many records remain in front.
int partition_scored(detection *dets, int total) {
    int k = total - 1;
    for (int i = 0; i <= k; ++i) {
        if (dets[i].objectness == 0) {
            std::swap(dets[i], dets[k]);
            --k;
            --i;
        }
    }
    return k + 1;
}

void sort_by_class(detection *dets, int count, int sort_class) {
    for (int i = 0; i < count; ++i) dets[i].sort_class = sort_class;
    std::sort(dets, dets + count, [sort_class](const detection &a, const detection &b) {
        return compare_scores(sort_score(a, sort_class), sort_score(b, sort_class)) < 0;
    });
}

// Orders positions of dets by the score of sort_class, highest first; equal scores keep their positions' order,
// so that the result does not depend on the sort's handling of ties.
void rank_positions(const detection *dets, std::vector<int> &positions, int sort_class) {
    std::sort(positions.begin(), positions.end(), [dets, sort_class](int a, int b) {
        int order = compare_scores(sort_score(dets[a], sort_class), sort_score(dets[b], sort_class));
        return order != 0 ? order < 0 : a < b;
    });
}

// The candidates of one class that a kept record could still suppress, on a uniform grid by box centre. Every
// criterion here is at most the IoU, so a pair passes a threshold t of 0 or more only when its IoU exceeds t: the
// boxes overlap, and by more than t of either box's width (the overlap area exceeds t times either area, and its
// height is at most that box's height). So a kept box of width w reaches candidates of width at most W whose
// centres lie within min((w + W) / 2 - t·w, w / 2 + max(0, 1/2 - t)·W) across, and likewise down; only the
// cells in that reach are looked at. Boxes far larger than the rest, or with sizes that are not finite
// numbers, are kept aside and tested against every kept record, so that no pair the plain scan would test with a
// chance of success is missed. Cells drop their processed and suppressed entries as they are scanned.
class CandidateGrid {
public:
    CandidateGrid(const detection *dets, const std::vector<int> &ranked, int c, float thresh)
        : dets_(dets), ranked_(ranked), c_(c), thresh_(thresh) {
        const int n = static_cast<int>(ranked.size());
        std::vector<float> sizes;
        for (int r = 0; r < n; ++r) {
            const box &b = bbox(r);
            if (finite_box(b)) sizes.push_back(std::max(b.w, b.h));
        }
        float cap = 0;
        if (!sizes.empty()) {
            auto p90 = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() * 9 / 10);
            std::nth_element(sizes.begin(), p90, sizes.end());
            cap = 2 * *p90;
        }
        std::vector<int> regular;
        float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
        for (int r = 0; r < n; ++r) {
            const box &b = bbox(r);
            if (!finite_box(b) || b.w > cap || b.h > cap) {
                wide_.push_back(r);
                continue;
            }
            regular.push_back(r);
            min_x = std::min(min_x, b.x), max_x = std::max(max_x, b.x);
            min_y = std::min(min_y, b.y), max_y = std::max(max_y, b.y);
            reach_w_ = std::max(reach_w_, b.w), reach_h_ = std::max(reach_h_, b.h);
        }
        side_ = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(regular.size()))), 1, 1024);
        min_x_ = min_x, min_y_ = min_y;
        cell_w_ = regular.empty() || max_x <= min_x ? 1.0f : (max_x - min_x) / static_cast<float>(side_);
        cell_h_ = regular.empty() || max_y <= min_y ? 1.0f : (max_y - min_y) / static_cast<float>(side_);
        // Cells in compressed rows: cell k holds items_[begin_[k] .. end_[k]), in rank order.
        begin_.assign(static_cast<std::size_t>(side_) * side_ + 1, 0);
        for (int r : regular) ++begin_[static_cast<std::size_t>(cell_of(bbox(r))) + 1];
        for (std::size_t k = 1; k < begin_.size(); ++k) begin_[k] += begin_[k - 1];
        end_.assign(begin_.begin(), begin_.end() - 1);
        items_.resize(regular.size());
        for (int r : regular) items_[static_cast<std::size_t>(end_[static_cast<std::size_t>(cell_of(bbox(r)))]++)] = r;
    }

    // Tests every candidate ranked after `kept` that still scores and could overlap it; zeroes those suppressed.
    template <typename Suppresses>
    void suppress_after(int kept, Suppresses &suppresses, detection *dets) {
        const box k = bbox(kept);
        int x0 = 0, x1 = side_ - 1, y0 = 0, y1 = side_ - 1;
        if (finite_box(k)) {
            // One cell and a relative sliver of margin on every side cover rounding at the edges of the reach.
            const float rx = reach(k.w, reach_w_), ry = reach(k.h, reach_h_);
            x0 = cell_index(k.x - rx, min_x_, cell_w_) - 1;
            x1 = cell_index(k.x + rx, min_x_, cell_w_) + 1;
            y0 = cell_index(k.y - ry, min_y_, cell_h_) - 1;
            y1 = cell_index(k.y + ry, min_y_, cell_h_) + 1;
            x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, side_ - 1), y1 = std::min(y1, side_ - 1);
        }
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const std::size_t cell = static_cast<std::size_t>(y) * side_ + x;
                int kept_end = begin_[cell];
                for (int p = begin_[cell]; p < end_[cell]; ++p)
                    if (survives(items_[static_cast<std::size_t>(p)], kept, k, suppresses, dets))
                        items_[static_cast<std::size_t>(kept_end++)] = items_[static_cast<std::size_t>(p)];
                end_[cell] = kept_end;
            }
        std::size_t kept_wide = 0;
        for (int r : wide_)
            if (survives(r, kept, k, suppresses, dets)) wide_[kept_wide++] = r;
        wide_.resize(kept_wide);
    }

private:
    float reach(float size, float largest) const {
        const float across = std::min((size + largest) / 2 - thresh_ * size,
                                      size / 2 + std::max(0.0f, 0.5f - thresh_) * largest);
        return across + 1e-4f * (size + largest);
    }
    static bool finite_box(const box &b) {
        return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h) && b.w >= 0 &&
               b.h >= 0;
    }
    static int cell_index(float v, float origin, float cell) {
        const double i = std::floor((static_cast<double>(v) - origin) / cell);
        return static_cast<int>(std::clamp(i, -2.0, 1e6));
    }
    const box &bbox(int r) const { return dets_[ranked_[static_cast<std::size_t>(r)]].bbox; }
    int cell_of(const box &b) const {
        const int x = std::min(cell_index(b.x, min_x_, cell_w_), side_ - 1);
        const int y = std::min(cell_index(b.y, min_y_, cell_h_), side_ - 1);
        return std::max(y, 0) * side_ + std::max(x, 0);
    }
    // False when candidate r leaves the candidates for good: already processed, suppressed before, or now.
    template <typename Suppresses>
    bool survives(int r, int kept, const box &k, Suppresses &suppresses, detection *dets) const {
        if (r <= kept) return false;
        detection &d = dets[ranked_[static_cast<std::size_t>(r)]];
        if (d.prob[c_] == 0) return false;
        if (!suppresses(k, d.bbox)) return true;
        d.prob[c_] = 0;
        return false;
    }

    const detection *dets_;
    const std::vector<int> &ranked_;
    int c_;
    float thresh_;
    std::vector<int> begin_, end_, items_, wide_;
    float min_x_ = 0, min_y_ = 0, cell_w_ = 1, cell_h_ = 1, reach_w_ = 0, reach_h_ = 0;
    int side_ = 1;
};

// The greedy pass over one class's scoring records in rank order, each kept record against every later one
// still scoring (a suppressed record leaves the list at once).
template <typename Suppresses>
void suppress_in_rank_order(detection *dets, std::vector<int> &live, int c, Suppresses &suppresses) {
    std::size_t n = live.size();
    for (std::size_t a = 0; a < n; ++a) {
        const box kept = dets[live[a]].bbox;
        std::size_t out = a + 1;
        for (std::size_t b = a + 1; b < n; ++b) {
            detection &other = dets[live[b]];
            if (suppresses(kept, other.bbox)) other.prob[c] = 0;
            else live[out++] = live[b];
        }
        n = out;
    }
}

// Per-class greedy suppression with the given pair test. Per class only the records that score for it take part
// (a zero score neither suppresses nor can lose anything). When the test can only succeed above an IoU of 0 or
// more, each kept record looks only at the candidates within reach of its box (CandidateGrid); the result is that
// of testing every pair.
// iou_floor: a pair can pass the test only when its IoU exceeds this value (0 or more), or a negative value
// when no such bound is known.
template <typename Suppresses>
void per_class_nms(detection *dets, int total, int classes, float iou_floor, Suppresses suppresses) {
    if (total <= 0) return;
    const int count = partition_scored(dets, total);
    if (classes <= 0) return;
    // The records end in the order of the last class's scores as they are before its own suppression.
    std::vector<int> final_order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) final_order[static_cast<std::size_t>(i)] = i;
    rank_positions(dets, final_order, classes - 1);

    constexpr std::size_t kGridFrom = 64;  // below this the plain pass is as fast
    std::vector<int> live;
    live.reserve(static_cast<std::size_t>(count));
    for (int c = 0; c < classes; ++c) {
        live.clear();
        for (int i = 0; i < count; ++i)
            if (dets[i].prob[c] != 0) live.push_back(i);
        rank_positions(dets, live, c);
        if (!(iou_floor >= 0) || live.size() < kGridFrom) {
            suppress_in_rank_order(dets, live, c, suppresses);
            continue;
        }
        CandidateGrid grid(dets, live, c, std::min(iou_floor, 1.0f));
        for (int r = 0; r < static_cast<int>(live.size()); ++r)
            if (dets[live[static_cast<std::size_t>(r)]].prob[c] != 0) grid.suppress_after(r, suppresses, dets);
    }

    std::vector<detection> ordered(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ordered[static_cast<std::size_t>(i)] = dets[final_order[static_cast<std::size_t>(i)]];
    for (int i = 0; i < count; ++i) {
        dets[i] = ordered[static_cast<std::size_t>(i)];
        dets[i].sort_class = classes - 1;
    }
}

}  // namespace

int nms_comparator(const void *pa, const void *pb) {
    const detection &a = *static_cast<const detection *>(pa);
    const detection &b = *static_cast<const detection *>(pb);
    int s = b.sort_class;
    return compare_scores(sort_score(a, s), sort_score(b, s));
}

int nms_comparator_v2(const void *pa, const void *pb) {
    const nms_sort_entry &a = *static_cast<const nms_sort_entry *>(pa);
    const nms_sort_entry &b = *static_cast<const nms_sort_entry *>(pb);
    return compare_scores(a.probs[a.index][b.klass], b.probs[b.index][b.klass]);
}

extern "C" void do_nms_sort(detection *dets, int total, int classes, float thresh) {
    per_class_nms(dets, total, classes, thresh, [thresh](box a, box b) { return box_iou(a, b) > thresh; });
}

extern "C" void diounms_sort(detection *dets, int total, int classes, float thresh, NMS_KIND nms_kind, float beta1) {
    per_class_nms(dets, total, classes, thresh, [=](box a, box b) {
        switch (nms_kind) {
        case NMS_CORNERS: return box_iou(a, b) > thresh;
        case NMS_GREEDY: return box_diou(a, b) > thresh;
        case NMS_DIOU: return box_diounms(a, b, beta1) > thresh;
        case NMS_DEFAULT: break;
        }
        return false;
    });
}

extern "C" void do_nms_obj(detection *dets, int total, int classes, float thresh) {
    if (total <= 0) return;
    int count = partition_scored(dets, total);
    sort_by_class(dets, count, -1);
    for (int i = 0; i < count; ++i) {
        if (dets[i].objectness == 0) continue;
        for (int j = i + 1; j < count; ++j) {
            if (dets[j].objectness == 0) continue;
            if (box_iou(dets[i].bbox, dets[j].bbox) > thresh) {
                dets[j].objectness = 0;
                for (int c = 0; c < classes; ++c) dets[j].prob[c] = 0;
            }
        }
    }
}

void do_nms_sort_v2(box *boxes, float **probs, int total, int classes, float thresh) {
    if (total <= 0) return;
    nms_sort_entry *s = static_cast<nms_sort_entry *>(calloc_or_exit(total, sizeof(nms_sort_entry), "src/box",
                                                                      "do_nms_sort_v2", __LINE__));
    for (int i = 0; i < total; ++i) s[i] = nms_sort_entry{i, 0, probs};
    for (int c = 0; c < classes; ++c) {
        for (int i = 0; i < total; ++i) s[i].klass = c;
        std::sort(s, s + total, [](const nms_sort_entry &a, const nms_sort_entry &b) {
            return nms_comparator_v2(&a, &b) < 0;
        });
        for (int i = 0; i < total; ++i) {
            if (probs[s[i].index][c] == 0) continue;
            box a = boxes[s[i].index];
            for (int j = i + 1; j < total; ++j)
                if (box_iou(a, boxes[s[j].index]) > thresh) probs[s[j].index][c] = 0;
        }
    }
    std::free(s);
}

void do_nms(box *boxes, float **probs, int total, int classes, float thresh) {
    for (int i = 0; i < total; ++i) {
        bool any = false;
        for (int c = 0; c < classes; ++c) any = any || probs[i][c] > 0;
        if (!any) continue;
        for (int j = i + 1; j < total; ++j) {
            if (!(box_iou(boxes[i], boxes[j]) > thresh)) continue;
            for (int c = 0; c < classes; ++c) {
                if (probs[i][c] < probs[j][c]) probs[i][c] = 0;
                else probs[j][c] = 0;
            }
        }
    }
}
