// Thread, atomic and clock helpers with C linkage for the modules that want plain functions (the loader pool's
// run flags, millisecond sleeps, timings), and a process-wide stopwatch for console timing.
#pragma once

#include "quillax/runtime.h"

// Opaque handle of a thread started by custom_thread_start.
typedef void *custom_thread_t;

extern "C" {

// Sequentially consistent atomic access to a plain int.
int atomic_load_int(volatile int *obj);
void atomic_store_int(volatile int *obj, int value);

// Starts routine(arg) on a new thread (its result is discarded) and stores the handle in *thread. Returns 0,
// or -1 when the slot is null or the thread cannot be started (nothing is stored then).
int custom_thread_start(custom_thread_t *thread, const void *attr, void *(*routine)(void *), void *arg);
// Waits for the thread and releases its handle: 0. A null handle prints its error and gives -1; a join that
// cannot happen (the thread joining itself) gives -1 and leaves the handle valid.
int custom_join(custom_thread_t thread, void **result);

// Hardware threads the system reports (0 when it cannot tell).
int hardware_thread_count(void);
void sleep_for_ms(int ms);
void thread_yield(void);

// Process-wide stopwatch on the monotonic clock; use from one thread at a time.
void timer_start(void);
void timer_stop(void);
// Stop minus start in seconds, also added to the running total.
double timer_elapsed_seconds(void);
void timer_stop_and_print(void);
void timer_stop_and_print_named(const char *name);
void timer_print_total(void);
}
