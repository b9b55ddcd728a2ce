// Thread, atomic and clock helpers.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/http_stream.h"

namespace {
namespace qxt_core_test_threads {

// The load and the store are two separate atomic steps, so this is not an atomic increment. It
// gives the right sum only because a single thread changes the counter at a time.
void *add_one(void *arg) {
    atomic_store_int(static_cast<int *>(arg), atomic_load_int(static_cast<int *>(arg)) + 1);
    return nullptr;
}

TEST(Threads, StartRunsTheRoutineAndJoinReleasesIt) {
    int counter = 41;
    custom_thread_t t = nullptr;
    ASSERT_EQ(custom_thread_start(&t, nullptr, add_one, &counter), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(custom_join(t, nullptr), 0);
    // This plain read is sound because the join came first: once it returns, the thread has
    // finished and its write is visible here.
    EXPECT_EQ(counter, 42);
    EXPECT_EQ(custom_thread_start(nullptr, nullptr, add_one, &counter), -1);
    // Gives a thread started by mistake time to run, so that the next check would see 43 instead
    // of 42.
    sleep_for_ms(1);
    EXPECT_EQ(counter, 42);  // nothing was started
}

TEST(Threads, JoinOfNullPrintsAndFails) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(custom_join(nullptr, nullptr), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " Error: ptr of thread is NULL in custom_join() \n");
}

// Shared by the test and the thread it starts. The start call fills self, handle_ready then
// announces that self may be read, and result is read by the test only after its own join.
struct SelfJoin {
    int handle_ready = 0;
    custom_thread_t self = nullptr;
    int result = 0;
};

// The new thread can run before custom_thread_start has stored the handle, so it waits for
// handle_ready before it touches self. Without the wait it could join a null handle, which also
// returns -1, and the test would pass for the wrong reason.
void *join_myself(void *arg) {
    auto *s = static_cast<SelfJoin *>(arg);
    while (!atomic_load_int(&s->handle_ready)) thread_yield();
    s->result = custom_join(s->self, nullptr);
    return nullptr;
}

TEST(Threads, JoiningItselfFailsInsteadOfTerminating) {
    SelfJoin s;
    ASSERT_EQ(custom_thread_start(&s.self, nullptr, join_myself, &s), 0);
    atomic_store_int(&s.handle_ready, 1);
    EXPECT_EQ(custom_join(s.self, nullptr), 0);  // the handle stayed valid
    EXPECT_EQ(s.result, -1);
}

void *do_nothing(void *) { return nullptr; }

using ThreadsDeathTest = ::testing::Test;

// The default attributes belong to the whole process, so changing them outside a child would break
// later thread starts. The requested stack is 2^46 bytes, or 64 TiB. Exit code 3 means that the
// start returned -1 and left the handle null; 4 means that either one differed.
TEST_F(ThreadsDeathTest, FailedStartReturnsMinusOne) {
    // In a child process: a default stack no system can map makes every thread start fail.
    EXPECT_EXIT(
        {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, static_cast<size_t>(1) << 46);
            pthread_setattr_default_np(&attr);
            custom_thread_t t = nullptr;
            int r = custom_thread_start(&t, nullptr, do_nothing, nullptr);
            std::exit(r == -1 && t == nullptr ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

void *wait_for_flag(void *arg) {
    auto *flags = static_cast<int *>(arg);
    while (!atomic_load_int(&flags[0])) sleep_for_ms(1);
    atomic_store_int(&flags[1], 7);
    return nullptr;
}

TEST(Atomics, FlagsPassBetweenThreadsWithoutLocks) {
    int flags[2] = {0, 0};
    custom_thread_t t = nullptr;
    ASSERT_EQ(custom_thread_start(&t, nullptr, wait_for_flag, flags), 0);
    // The thread may still be starting or already polling; both orders work, because the flag
    // stays set once written.
    atomic_store_int(&flags[0], 1);
    ASSERT_EQ(custom_join(t, nullptr), 0);
    EXPECT_EQ(atomic_load_int(&flags[1]), 7);
}

TEST(Clock, TimePointIsWholeMicrosecondsAndNeverDecreases) {
    double previous = get_time_point();
    for (int i = 0; i < 1000; ++i) {
        double now = get_time_point();
        ASSERT_GE(now, previous);
        // A double holds whole numbers exactly up to 2^53, so comparing with floor needs no
        // tolerance.
        ASSERT_EQ(now, std::floor(now));
        previous = now;
    }
    double before = get_time_point();
    sleep_for_ms(5);
    // The clock counts microseconds, so a sleep of 5 ms must add at least 5000.
    EXPECT_GE(get_time_point() - before, 5000.0);
    EXPECT_GE(hardware_thread_count(), 1);
}

double printed_total() {
    ::testing::internal::CaptureStdout();
    timer_print_total();
    std::string text = ::testing::internal::GetCapturedStdout();
    std::smatch m;
    // regex_match has to cover the whole output, so extra text before or after the total fails
    // too. The match refers into text, which therefore has to stay alive until the number is read.
    EXPECT_TRUE(std::regex_match(text, m, std::regex(" Total: ([-0-9.e+]+) msec\n"))) << text;
    return std::stod(m[1]);
}

TEST(Stopwatch, TotalIsTheSumOfMeasuredIntervalsOnly) {
    // The total runs on across the process, so the test takes a starting value and checks only the
    // growth.
    double total_before = printed_total();
    timer_start();
    sleep_for_ms(2);
    timer_stop();
    double first = timer_elapsed_seconds();
    timer_start();
    sleep_for_ms(3);
    timer_stop();
    double second = timer_elapsed_seconds();
    EXPECT_GE(first, 0.002);
    EXPECT_GE(second, 0.003);
    double expected = total_before + (first + second) * 1000;
    EXPECT_NEAR(printed_total(), expected, expected * 1e-5);

    ::testing::internal::CaptureStdout();
    timer_start();
    timer_stop_and_print();
    timer_stop_and_print_named("load");
    std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(lines, std::regex(" [0-9.e+-]+ msec\n load [0-9.e+-]+ msec\n"))) << lines;
    EXPECT_NEAR(printed_total(), expected, expected * 1e-5);  // printing measured nothing into the total
}

}  // namespace qxt_core_test_threads
}  // namespace
