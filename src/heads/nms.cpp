// Non-maximum suppression over detection records and over parallel box and probability arrays.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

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

// Per-class greedy suppression with the given pair test.
template <typename Suppresses>
void per_class_nms(detection *dets, int total, int classes, Suppresses suppresses) {
    if (total <= 0) return;
    int count = partition_scored(dets, total);
    for (int c = 0; c < classes; ++c) {
        sort_by_class(dets, count, c);
        for (int i = 0; i < count; ++i) {
            if (dets[i].prob[c] == 0) continue;
            for (int j = i + 1; j < count; ++j)
                if (suppresses(dets[i].bbox, dets[j].bbox)) dets[j].prob[c] = 0;
        }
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
    per_class_nms(dets, total, classes, [thresh](box a, box b) { return box_iou(a, b) > thresh; });
}

extern "C" void diounms_sort(detection *dets, int total, int classes, float thresh, NMS_KIND nms_kind, float beta1) {
    per_class_nms(dets, total, classes, [=](box a, box b) {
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
