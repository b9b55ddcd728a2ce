// Thread, atomic and clock helpers.
#include "core/http_stream.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <system_error>
#include <thread>

namespace {
using steady = std::chrono::steady_clock;

// The stopwatch is two recorded instants and a running sum, all plain unguarded variables. An
// interval exists once timer_start and then timer_stop have run; stopping again without a new
// start measures from the same start point to the later stop.
steady::time_point timer_start_point, timer_stop_point;
double timer_total_seconds = 0.0;

double elapsed_seconds() { return std::chrono::duration<double>(timer_stop_point - timer_start_point).count(); }
}  // namespace

extern "C" int atomic_load_int(volatile int *obj) { return __atomic_load_n(obj, __ATOMIC_SEQ_CST); }

extern "C" void atomic_store_int(volatile int *obj, int value) { __atomic_store_n(obj, value, __ATOMIC_SEQ_CST); }

// The lambda copies routine and arg, so the caller's variables may go out of scope, but whatever
// arg points to must outlive its use by the routine. The handlers cover only the start: an
// exception leaving routine on the new thread still ends the process.
extern "C" int custom_thread_start(custom_thread_t *thread, const void *, void *(*routine)(void *), void *arg) {
    if (!thread) return -1;
    // These functions have C linkage: an exception escaping them would end the process.
    try {
        *thread = new std::thread([routine, arg] { routine(arg); });
    } catch (const std::system_error &) {
        return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

extern "C" int custom_join(custom_thread_t thread, void **) {
    if (!thread) {
        std::printf(" Error: ptr of thread is NULL in custom_join() \n");
        return -1;
    }
    auto *t = static_cast<std::thread *>(thread);
    try {
        t->join();
    } catch (const std::system_error &) {
        // The std::thread stays allocated here, because destroying one that is still joinable
        // calls std::terminate.
        return -1;
    }
    // The handle came by value, so the caller's copy dangles from here on and must not be joined
    // again.
    delete t;
    return 0;
}

extern "C" int hardware_thread_count(void) { return static_cast<int>(std::thread::hardware_concurrency()); }

extern "C" void sleep_for_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

extern "C" void thread_yield(void) { std::this_thread::yield(); }

extern "C" double get_time_point(void) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
    // Integer division drops the part below a microsecond: 1234567 ns gives 1234.
    return static_cast<double>(ns / 1000);
}

extern "C" void timer_start(void) { timer_start_point = steady::now(); }

extern "C" void timer_stop(void) { timer_stop_point = steady::now(); }

extern "C" double timer_elapsed_seconds(void) {
    double seconds = elapsed_seconds();
    // Each call adds the interval again, so call this once per timer_stop: reading a 2 s interval
    // twice puts 4 s into the total.
    timer_total_seconds += seconds;
    return seconds;
}

// The printing forms only report the interval; the running total grows through timer_elapsed_seconds alone.
extern "C" void timer_stop_and_print(void) {
    timer_stop();
    std::cout << " " << elapsed_seconds() * 1000 << " msec" << std::endl;
}

extern "C" void timer_stop_and_print_named(const char *name) {
    timer_stop();
    std::cout << " " << name << " " << elapsed_seconds() * 1000 << " msec" << std::endl;
}

extern "C" void timer_print_total(void) { std::cout << " Total: " << timer_total_seconds * 1000 << " msec" << std::endl; }
