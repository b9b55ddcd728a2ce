// Controls of the host back end for tests: device count, driver state, versions, memory limits and injected
// failures, so that the paths a real machine reaches only by bad luck can be exercised.
#pragma once

#include <cstddef>
#include <string>

#include "gpu/host/libraries.h"
#include "gpu/host/runtime.h"

namespace gpu_host {
// Back to the defaults (the checks below to the session's defaults): one device, no limits beyond the device size, no injected failure, no sticky error,
// no capture in progress, the calling thread on device 0 and its last error cleared.
void reset_for_tests();
// Number of devices (0 makes the device queries fail with cudaErrorNoDevice); at most 16.
void set_device_count(int count);
// Makes every call fail with cudaErrorInsufficientDriver, as a machine whose driver is too old.
void set_insufficient_driver(bool insufficient);
void set_versions(int runtime_version, int driver_version);
// Total bytes of device memory the calls may hold at once, per device (cudaErrorMemoryAllocation beyond it).
void set_device_memory_limit(std::size_t bytes);
// Total bytes of pinned host memory the calls may hold at once.
void set_pinned_memory_limit(std::size_t bytes);
std::size_t device_memory_in_use(int device);
std::size_t pinned_memory_in_use();
// The next call of the named runtime function (after `skip` successful ones) fails with `error`.
void inject_error(const char *call, cudaError_t error, int skip = 0);
void inject_blas_status(const char *call, cublasStatus_t status);
void inject_rand_status(const char *call, curandStatus_t status);
// Makes cuCtxGetCurrent fail.
void fail_context_query(bool fail);
// Number of kernel launches run so far (graph replays included), for tests that check that work was
// recorded rather than run.
unsigned long long kernels_run();
// Number of runtime, cuBLAS and cuRAND calls made so far (error queries aside), so that a test can show that
// a CPU path makes none.
unsigned long long runtime_calls();
// True for device memory and pinned host memory (both usable by kernels).
bool is_device_accessible(const void *pointer);
// The side a copy of the default kind takes the pointer for: true when it points at a byte of device or
// pinned memory; one past the end of an array is host memory (another buffer may begin there).
bool is_device_side(const void *pointer);

// ---- Checks that make a GPU's nondeterminism show here.
// The order in which the threads of every block run between two barriers (and the blocks of a grid run):
// increasing (the default), reversed, or shuffled from a seed anew between every two barriers. Shared memory
// then starts filled with 0xff bytes in every block, as it would hold garbage on a GPU.
enum class ThreadOrder { forward, reversed, shuffled };
void set_thread_order(ThreadOrder order, unsigned seed = 1);
// The shared-memory race check (on the first and the last block of the first launch of each kernel after the
// check is turned on, as every test does; every access costs two signals): a location of shared memory
// (QX_DYNAMIC_SHARED or QX_SHARED) written by one thread and read or written by another in the same barrier
// interval, atomics aside, is reported on standard error with the kernel, the block, the byte and both
// threads, and fails the launch with cudaErrorLaunchFailure (sticky, as a faulting kernel's error).
void set_race_check(bool on);
// What reset_for_tests returns the checks to: forward and off unless a test program chose otherwise (the
// test program sets them from its environment, so that the GPU cases can run again under the checks).
void set_default_checks(ThreadOrder order, unsigned seed, bool race_check);
void reset_checks();
// Races reported since the start, and the text of the last report.
unsigned long long races_found();
std::string last_race_report();
}  // namespace gpu_host
