// The loader pool: how a batch is split into parts, the pool's life cycle (created once, re-created larger,
// stopped), batches loaded from several threads at once, and the per-thread 15-bit sequences. The suite runs
// under ThreadSanitizer as well (scripts/test.sh).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "data/loader_pool.h"
#include "data/synthetic_set.h"
#include "image_test_support.h"
#include "quillax/data.h"

namespace {
namespace qxt_data_test_loader_pool {

using qx_test::ScratchDir;

// What the pool threads report just before loading a part.
struct part_report {
    std::thread::id thread;
    int n;
    int first_draw;  // the thread's first 15-bit draw, -1 after its first part
};
std::mutex reports_mutex;
std::vector<part_report> reports;
std::set<std::thread::id> seen_threads;

void record_part(const load_args &job) {
    std::lock_guard<std::mutex> lock(reports_mutex);
    auto id = std::this_thread::get_id();
    int draw = seen_threads.insert(id).second ? qx_rand() : -1;
    reports.push_back({id, job.n, draw});
}

// A detection job over a small synthetic set, and a fresh pool for every test.
class LoaderPool : public testing::Test {
protected:
    void SetUp() override {
        free_load_threads(load_args{});
        set = qx_test::make_synthetic_set(".", 8, 77);
        for (auto &p : set) paths.push_back(p.path.data());
        {
            std::lock_guard<std::mutex> lock(reports_mutex);
            reports.clear();
            seen_threads.clear();
        }
        set_load_job_probe(record_part);
    }
    void TearDown() override {
        free_load_threads(load_args{});
        set_load_job_probe(nullptr);
    }
    load_args job(int n, int threads, data *d) {
        load_args a{};
        a.type = DATA_DETECTION;
        a.paths = paths.data();
        a.m = static_cast<int>(paths.size());
        a.n = n;
        a.threads = threads;
        a.w = a.h = 32;
        a.c = 3;
        a.num_boxes = 4;
        a.truth_size = 6;
        a.classes = 4;
        a.jitter = .3f;
        a.resize = 1.5f;
        a.flip = 1;
        a.hue = .1f;
        a.saturation = a.exposure = 1.5f;
        a.d = d;
        return a;
    }
    data load(int n, int threads) {
        data d{};
        pthread_join(load_data(job(n, threads, &d)), nullptr);
        return d;
    }
    std::vector<int> part_sizes() {
        std::lock_guard<std::mutex> lock(reports_mutex);
        std::vector<int> sizes;
        for (const auto &r : reports) sizes.push_back(r.n);
        std::sort(sizes.begin(), sizes.end());
        reports.clear();
        return sizes;
    }
    ScratchDir dir;
    std::vector<qx_test::synthetic_picture> set;
    std::vector<char *> paths;
};

// Every row is a whole picture and a truth row of boxes inside the frame.
void expect_whole_batch(data d, int rows) {
    ASSERT_EQ(d.X.rows, rows);
    ASSERT_EQ(d.y.rows, rows);
    EXPECT_EQ(d.shallow, 0);
    for (int r = 0; r < rows; ++r) {
        ASSERT_NE(d.X.vals[r], nullptr);
        for (int i = 0; i < d.X.cols; ++i) ASSERT_TRUE(d.X.vals[r][i] >= 0 && d.X.vals[r][i] <= 1);
        for (int i = 0; i < d.y.cols; ++i) ASSERT_TRUE(std::isfinite(d.y.vals[r][i]));
    }
}

TEST_F(LoaderPool, BatchesSplitIntoPartsThatDifferByAtMostOne) {
    const struct {
        int n, threads;
        std::vector<int> parts;
    } cases[] = {{10, 4, {2, 2, 3, 3}}, {5, 0, {5}}, {7, 1, {7}},
                 // No more parts (and pool threads) than images.
                 {3, 8, {1, 1, 1}}};
    for (const auto &c : cases) {
        data d = load(c.n, c.threads);
        expect_whole_batch(d, c.n);
        EXPECT_EQ(part_sizes(), c.parts) << c.n << " over " << c.threads;
        free_data(d);
    }
}

// A trainer's 64 loader threads become as many as the machine can keep busy (at least 8).
TEST_F(LoaderPool, PartsAreNoMoreThanTheMachineCanUse) {
    const int usable = std::min(64, std::max(omp_get_num_procs(), 8));
    testing::internal::CaptureStderr();
    data d = load(64, 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              " Create " + std::to_string(usable) + " permanent cpu-threads \n");
    expect_whole_batch(d, 64);
    EXPECT_EQ(part_sizes().size(), static_cast<std::size_t>(usable));
    free_data(d);
}

TEST_F(LoaderPool, PoolIsCreatedOnceGrownOnDemandAndStopped) {
    testing::internal::CaptureStderr();
    free_data(load(8, 4));
    free_data(load(8, 4));
    free_data(load(8, 2));  // fewer parts run on the same pool
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, " Create 4 permanent cpu-threads \n");
    part_sizes();

    // More parts than the pool has: a new pool of that size, never slots beyond the old arrays.
    testing::internal::CaptureStderr();
    free_data(load(16, 8));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " Create 8 permanent cpu-threads \n");
    EXPECT_EQ(part_sizes(), std::vector<int>(8, 2));

    free_load_threads(load_args{});
    free_load_threads(load_args{});  // without a pool: returns at once
    testing::internal::CaptureStderr();
    free_data(load(4, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " Create 4 permanent cpu-threads \n");
}

TEST_F(LoaderPool, EveryPoolThreadHasItsOwnRandomSequence) {
    free_data(load(8, 4));
    std::lock_guard<std::mutex> lock(reports_mutex);
    std::set<int> first_draws;
    for (const auto &r : reports)
        if (r.first_draw >= 0) first_draws.insert(r.first_draw);
    ASSERT_EQ(seen_threads.size(), 4u);
    EXPECT_GT(first_draws.size(), 1u) << "all pool threads started from the same seed";
}

TEST_F(LoaderPool, ManyBatchesFromSeveralThreadsAtOnce) {
    set_load_job_probe(nullptr);
    std::vector<std::thread> callers;
    std::vector<int> failures(4, 0);
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([&, k] {
            for (int b = 0; b < 6; ++b) {
                data d{};
                // Two batch threads overlap here: each must get a whole batch of its own.
                pthread_t first = load_data(job(12, 3 + k, &d));
                pthread_join(first, nullptr);
                if (d.X.rows != 12 || d.y.rows != 12) ++failures[k];
                for (int r = 0; r < d.X.rows; ++r)
                    if (!d.X.vals[r] || !d.y.vals[r]) ++failures[k];
                free_data(d);
            }
        });
    // Stopping the pool in the middle waits for the batch being loaded; the next batch makes a new pool.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    free_load_threads(load_args{});
    for (auto &t : callers) t.join();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(failures[k], 0) << k;
}

TEST_F(LoaderPool, SingleJobsRunOnThreadsOfTheirOwn) {
    data d{};
    pthread_join(load_data_in_thread(job(5, 8, &d)), nullptr);
    expect_whole_batch(d, 5);
    free_data(d);
    EXPECT_TRUE(part_sizes().empty()) << "no pool thread took part";
}

}  // namespace qxt_data_test_loader_pool
}  // namespace
