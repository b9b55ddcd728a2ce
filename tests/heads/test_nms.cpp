// Non-maximum suppression: the worked cases, the invariants, and NaN scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "heads/box.h"

namespace {
namespace qxt_heads_test_nms {

// Detection records whose prob arrays live in the fixture.
struct Dets {
    int classes;
    std::vector<std::vector<float>> probs;
    std::vector<detection> d;
    Dets(int classes_, std::vector<std::pair<box, std::vector<float>>> items, std::vector<float> obj = {})
        : classes(classes_) {
        probs.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            probs.push_back(items[i].second);
            detection r{};
            r.bbox = items[i].first;
            r.classes = classes;
            r.prob = probs.back().data();
            r.objectness = obj.empty() ? 1.f : obj[i];
            d.push_back(r);
        }
    }
    int total() const { return static_cast<int>(d.size()); }
    // The record whose box centre x is x (fixtures give distinct x).
    const detection &at_x(float x) const {
        for (const auto &r : d)
            if (r.bbox.x == x) return r;
        ADD_FAILURE() << "no record at x " << x;
        return d[0];
    }
};

// Two boxes of equal size at horizontal distance dx: IoU = (w - dx) / (w + dx).
box at(float x) { return box{x, .5f, .2f, .2f}; }

TEST(Nms, StrictThresholdKeepsPairAtExactIou) {
    // IoU of at(0.5) and at(0.55) is 0.15 / 0.25 = 0.6 in float.
    float iou = box_iou(at(.5f), at(.55f));
    Dets a(1, {{at(.5f), {.9f}}, {at(.55f), {.8f}}});
    do_nms_sort(a.d.data(), a.total(), 1, iou);
    EXPECT_EQ(a.at_x(.55f).prob[0], .8f);
    Dets b(1, {{at(.5f), {.9f}}, {at(.55f), {.8f}}});
    do_nms_sort(b.d.data(), b.total(), 1, std::nextafter(iou, 0.f));
    EXPECT_EQ(b.at_x(.55f).prob[0], 0);
    EXPECT_EQ(b.at_x(.5f).prob[0], .9f);
}

TEST(Nms, ZeroObjectnessMovesToEndUntouched) {
    Dets a(2, {{at(.5f), {.7f, .3f}}, {at(.51f), {.9f, .1f}}, {at(.52f), {.8f, .2f}}}, {0, .9f, .8f});
    do_nms_sort(a.d.data(), a.total(), 2, .45f);
    EXPECT_EQ(a.d[2].bbox.x, .5f);
    EXPECT_EQ(a.d[2].prob[0], .7f);
    EXPECT_EQ(a.d[2].prob[1], .3f);
    EXPECT_EQ(a.d[2].sort_class, 0);  // never touched
    EXPECT_EQ(a.d[0].sort_class, 1);
    EXPECT_EQ(a.at_x(.52f).prob[0], 0);
}

TEST(Nms, DiouKinds) {
    auto fresh = [] { return Dets(1, {{at(.5f), {.9f}}, {at(.6f), {.8f}}, {at(.7f), {.7f}}}); };
    // DEFAULT suppresses nothing but still partitions and sorts.
    Dets def = fresh();
    std::swap(def.d[0], def.d[2]);
    diounms_sort(def.d.data(), def.total(), 1, .1f, NMS_DEFAULT, .6f);
    EXPECT_EQ(def.d[0].prob[0], .9f);
    EXPECT_EQ(def.d[1].prob[0], .8f);
    EXPECT_EQ(def.d[2].prob[0], .7f);
    // GREEDY is DIoU with 0.6, identical to DIOU with beta 0.6.
    const float thresholds[] = {-.5f, -.2f, 0.f, .1f, .3f};
    for (float t : thresholds) {
        Dets g = fresh(), d = fresh();
        diounms_sort(g.d.data(), g.total(), 1, t, NMS_GREEDY, .6f);
        diounms_sort(d.d.data(), d.total(), 1, t, NMS_DIOU, .6f);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(g.d[i].prob[0], d.d[i].prob[0]) << t;
    }
    // CORNERS is plain IoU: at distance 0.1 IoU is 1/3.
    Dets c = fresh();
    diounms_sort(c.d.data(), c.total(), 1, .3f, NMS_CORNERS, .6f);
    EXPECT_EQ(c.at_x(.6f).prob[0], 0);
    EXPECT_EQ(c.at_x(.7f).prob[0], .7f);  // suppressed records suppress nothing
    // A larger beta shrinks the distance penalty and suppresses more.
    Dets lo = fresh(), hi = fresh();
    diounms_sort(lo.d.data(), lo.total(), 1, .2f, NMS_DIOU, .6f);
    diounms_sort(hi.d.data(), hi.total(), 1, .2f, NMS_DIOU, 3.f);
    EXPECT_EQ(lo.at_x(.6f).prob[0], .8f);
    EXPECT_EQ(hi.at_x(.6f).prob[0], 0);
}

TEST(Nms, ObjectnessForm) {
    Dets a(2, {{at(.5f), {.9f, 0}}, {at(.52f), {0, .95f}}, {at(.9f), {.4f, .4f}}}, {.7f, .6f, .5f});
    do_nms_obj(a.d.data(), a.total(), 2, .45f);
    const detection &lost = a.at_x(.52f);
    EXPECT_EQ(lost.objectness, 0);
    EXPECT_EQ(lost.prob[0], 0);
    EXPECT_EQ(lost.prob[1], 0);
    EXPECT_EQ(a.at_x(.5f).prob[0], .9f);
    EXPECT_EQ(a.at_x(.9f).objectness, .5f);
    EXPECT_EQ(a.d[0].sort_class, -1);
}

TEST(Nms, NothingOrOneRecordOnlySetsSortClass) {
    Dets one(3, {{at(.5f), {.1f, .2f, .3f}}});
    do_nms_sort(one.d.data(), 1, 3, .5f);
    EXPECT_EQ(one.d[0].sort_class, 2);
    EXPECT_EQ(one.d[0].prob[2], .3f);
    do_nms_sort(one.d.data(), 0, 3, .5f);
    do_nms_obj(one.d.data(), 0, 3, .5f);
    diounms_sort(nullptr, 0, 3, .5f, NMS_DIOU, .6f);
    do_nms_sort_v2(nullptr, nullptr, 0, 3, .5f);
}

// Random overlapping fixtures: the invariants of the per-class greedy form.
Dets random_dets(std::mt19937 &gen, int n, int classes) {
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<std::pair<box, std::vector<float>>> items;
    for (int i = 0; i < n; ++i) {
        std::vector<float> p(classes);
        for (auto &v : p) v = u(gen) < .3f ? 0.f : u(gen);
        items.push_back({box{.3f + .4f * u(gen) + i * 1e-6f, .3f + .4f * u(gen), .1f + .3f * u(gen), .1f + .3f * u(gen)}, p});
    }
    return Dets(classes, items);
}

// Kept (box x, class) pairs.
std::set<std::pair<float, int>> kept(const Dets &a) {
    std::set<std::pair<float, int>> s;
    for (const auto &r : a.d)
        for (int c = 0; c < a.classes; ++c)
            if (r.prob[c] != 0 && !std::isnan(r.prob[c])) s.insert({r.bbox.x, c});
    return s;
}

TEST(Nms, Invariants) {
    std::mt19937 gen(11);
    for (int round = 0; round < 30; ++round) {
        Dets a = random_dets(gen, 25, 3);
        Dets shuffled = a;
        for (size_t i = 0; i < shuffled.d.size(); ++i) shuffled.d[i].prob = shuffled.probs[i].data();
        std::shuffle(shuffled.d.begin(), shuffled.d.end(), gen);
        // Parallel-array copy for the v2 form, same sets without reordering.
        std::vector<box> boxes;
        std::vector<std::vector<float>> p2;
        for (const auto &r : a.d) {
            boxes.push_back(r.bbox);
            p2.emplace_back(r.prob, r.prob + 3);
        }
        std::vector<float *> rows;
        for (auto &r : p2) rows.push_back(r.data());

        do_nms_sort(a.d.data(), a.total(), 3, .4f);
        do_nms_sort(shuffled.d.data(), shuffled.total(), 3, .4f);
        do_nms_sort_v2(boxes.data(), rows.data(), static_cast<int>(boxes.size()), 3, .4f);

        auto first = kept(a);
        EXPECT_EQ(first, kept(shuffled));
        std::set<std::pair<float, int>> v2;
        for (size_t i = 0; i < boxes.size(); ++i)
            for (int c = 0; c < 3; ++c)
                if (rows[i][c] != 0) v2.insert({boxes[i].x, c});
        EXPECT_EQ(first, v2);
        for (const auto &r : a.d) EXPECT_EQ(r.sort_class, 2);
        for (const auto &r : a.d)
            for (const auto &s : a.d)
                for (int c = 0; c < 3; ++c)
                    if (&r != &s && r.prob[c] != 0 && s.prob[c] != 0) {
                        EXPECT_LE(box_iou(r.bbox, s.bbox), .4f);
                    }
        // A second call changes nothing.
        do_nms_sort(a.d.data(), a.total(), 3, .4f);
        EXPECT_EQ(kept(a), first);
    }
}

// NaN scores rank lowest in a total order: the sort stays inside the array and the finite result is unchanged.
TEST(Nms, NanScoresDoNotDisturbFiniteResults) {
    std::mt19937 gen(5);
    for (int round = 0; round < 20; ++round) {
        Dets clean = random_dets(gen, 40, 2);
        auto items = std::vector<std::pair<box, std::vector<float>>>();
        for (size_t i = 0; i < clean.d.size(); ++i) items.push_back({clean.d[i].bbox, clean.probs[i]});
        for (int k = 0; k < 40; ++k) items.push_back({box{5.f + k, 5.f, .2f, .2f}, {NAN, k % 2 ? NAN : .5f}});
        std::shuffle(items.begin(), items.end(), gen);
        std::vector<float> obj(items.size(), 1.f);
        for (size_t i = 0; i < items.size(); i += 7) obj[i] = NAN;
        Dets noisy(2, items, obj);
        do_nms_sort(clean.d.data(), clean.total(), 2, .3f);
        do_nms_sort(noisy.d.data(), noisy.total(), 2, .3f);
        auto finite = kept(noisy);
        for (auto it = finite.begin(); it != finite.end();) it = it->first >= 5.f ? finite.erase(it) : std::next(it);
        EXPECT_EQ(finite, kept(clean));
        do_nms_obj(noisy.d.data(), noisy.total(), 2, .3f);
    }
    detection a{}, b{};
    float pa = NAN, pb = .5f;
    a.prob = &pa;
    b.prob = &pb;
    a.sort_class = b.sort_class = 0;
    EXPECT_EQ(nms_comparator(&a, &b), 1);
    EXPECT_EQ(nms_comparator(&b, &a), -1);
    EXPECT_EQ(nms_comparator(&a, &a), 0);
}

TEST(Nms, PairwiseArrayOrderForm) {
    std::vector<box> boxes = {at(.5f), at(.52f), at(.9f)};
    std::vector<std::vector<float>> p = {{.5f, .2f}, {.5f, .6f}, {.0f, .0f}};
    std::vector<float *> rows = {p[0].data(), p[1].data(), p[2].data()};
    do_nms(boxes.data(), rows.data(), 3, 2, .45f);
    EXPECT_EQ(p[0][0], .5f);
    EXPECT_EQ(p[1][0], 0);  // equal: the later one loses
    EXPECT_EQ(p[0][1], 0);  // smaller loses
    EXPECT_EQ(p[1][1], .6f);
}

}  // namespace qxt_heads_test_nms
}  // namespace

namespace {
namespace qxt_heads_test_nms {

// The plain quadratic form the fast one must match: per class, sort every participating record (score highest
// first, NaN last, equal scores by their position after the partition), then test every later record against
// each record that still scores.
template <typename Suppresses>
void reference_nms(std::vector<detection> &d, int classes, Suppresses suppresses) {
    int k = static_cast<int>(d.size()) - 1;
    for (int i = 0; i <= k; ++i)
        if (d[i].objectness == 0) std::swap(d[i], d[k--]), --i;
    std::vector<std::pair<detection, int>> recs;
    for (int i = 0; i <= k; ++i) recs.push_back({d[i], i});
    auto rank = [](float s) { return std::isnan(s) ? -INFINITY : s; };
    for (int c = 0; c < classes; ++c) {
        for (auto &r : recs) r.first.sort_class = c;
        std::sort(recs.begin(), recs.end(), [&](const auto &a, const auto &b) {
            float x = rank(a.first.prob[c]), y = rank(b.first.prob[c]);
            bool xn = std::isnan(a.first.prob[c]), yn = std::isnan(b.first.prob[c]);
            if (xn != yn) return yn;
            if (!xn && x != y) return x > y;
            return a.second < b.second;
        });
        for (std::size_t i = 0; i < recs.size(); ++i) {
            if (recs[i].first.prob[c] == 0) continue;
            for (std::size_t j = i + 1; j < recs.size(); ++j)
                if (suppresses(recs[i].first.bbox, recs[j].first.bbox)) recs[j].first.prob[c] = 0;
        }
    }
    for (std::size_t i = 0; i < recs.size(); ++i) d[i] = recs[i].first;
}

// Random candidates with coarse scores (many ties), some without objectness and a few NaN scores.
Dets tied_dets(std::mt19937 &gen, int n, int classes) {
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<std::pair<box, std::vector<float>>> items;
    std::vector<float> obj;
    for (int i = 0; i < n; ++i) {
        std::vector<float> p(classes);
        for (auto &v : p) v = u(gen) < .02f ? NAN : std::floor(u(gen) * 4) / 4;
        box b{u(gen), u(gen), .05f + .3f * u(gen), .05f + .3f * u(gen)};
        // A few boxes far larger than the rest, and a few that are not finite.
        if (u(gen) < .01f) b.w = 3;
        if (u(gen) < .005f) b.h = NAN;
        if (u(gen) < .005f) b.x = INFINITY;
        items.push_back({b, p});
        obj.push_back(u(gen) < .1f ? 0.f : 1.f);
    }
    return Dets(classes, items, obj);
}

TEST(Nms, FastFormsMatchThePlainQuadraticForm) {
    std::mt19937 gen(5);
    for (int round = 0; round < 48; ++round) {
        // Small sets take the plain pass, larger ones the grid of candidates.
        const int n = round < 40 ? 1 + round * 7 : 400 + 50 * (round - 40), classes = 1 + round % 4;
        const float thresh = .2f + .02f * static_cast<float>(round % 20);
        for (int kind = 0; kind < 2; ++kind) {
            Dets fast = tied_dets(gen, n, classes);
            Dets ref = fast;
            std::vector<std::vector<float>> ref_probs = fast.probs;
            for (std::size_t i = 0; i < ref.d.size(); ++i) ref.d[i].prob = ref_probs[i].data();
            if (kind == 0) {
                do_nms_sort(fast.d.data(), fast.total(), classes, thresh);
                reference_nms(ref.d, classes, [&](box a, box b) { return box_iou(a, b) > thresh; });
            } else {
                diounms_sort(fast.d.data(), fast.total(), classes, thresh, NMS_DIOU, .6f);
                reference_nms(ref.d, classes, [&](box a, box b) { return box_diounms(a, b, .6f) > thresh; });
            }
            for (std::size_t i = 0; i < fast.d.size(); ++i) {
                ASSERT_EQ(fast.d[i].bbox.x, ref.d[i].bbox.x) << "order, round " << round << " at " << i;
                EXPECT_EQ(fast.d[i].sort_class, ref.d[i].sort_class);
                for (int c = 0; c < classes; ++c) {
                    float f = fast.d[i].prob[c], r = ref.d[i].prob[c];
                    EXPECT_TRUE(f == r || (std::isnan(f) && std::isnan(r))) << round << " " << i << " " << c;
                }
            }
        }
    }
}

}  // namespace qxt_heads_test_nms
}  // namespace
