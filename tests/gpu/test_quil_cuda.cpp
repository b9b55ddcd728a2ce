// CUDA runtime support on the host back end: launch geometry, arrays and copies, the pinned pool, streams and
// events, status checks and their messages.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"

namespace {
namespace qxt_gpu_test_quil_cuda {

// Checks the CUDA support layer against the simulated runtime, which the fixture resets before and
// after each test so that injected errors, memory limits and device counts do not carry over.
// Paths that end the process run inside EXPECT_EXIT: the child usually redirects its streams,
// injects an error or builds up a bad state, makes the call, and the parent matches the exit code
// and the text on standard error. The other tests run in the test process itself and compare
// returned values, state snapshots and captured output. Those that change state held by the layer,
// such as the pinned pool, the event table or the selected device, also put it back themselves.
class QuilCuda : public ::testing::Test {
protected:
    void SetUp() override {
        gpu_host::reset_for_tests();
        // The threadsafe style starts the test binary again for a death test instead of only
        // forking, so the child does not inherit a half-copied multithreaded process. SetUp runs
        // in that child as well.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { gpu_host::reset_for_tests(); }
};

// In a death test: standard output joins standard error (where the test reads it) and standard input is
// not a terminal, so that the wait for a key before the fatal exit must not block.
void redirect_for_death_test() {
    // Text still in the buffer would otherwise come out after the descriptor swap and mix with the
    // output the test matches.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // Without a buffer, text printed to stdout and to stderr arrives in the order of the calls.
    // The expected patterns join several messages with .* and so depend on that order.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Reads now meet end of file at once. An abort ends the child by a signal, which
    // ExitedWithCode does not accept, so a failed redirection shows up as a failed test.
    if (!std::freopen("/dev/null", "r", stdin)) std::abort();
}

// Has the shape of __DATE__ and __TIME__ joined by a dash. __DATE__ pads a day below 10 with a
// blank, hence the blank in the first day position.
constexpr const char *build_time_pattern = "[A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4} - [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(QuilCuda, GridDimsCoverEveryThread) {
    struct Case {
        std::size_t n;
        unsigned x, y;
    };
    // Up to 65535 blocks of 512 threads stay in one row, and beyond that the grid becomes
    // two-dimensional. 513 threads need 2 blocks; 65535 * 512 + 1 threads need 65536 blocks, one
    // too many for a row, and get 256 x 256.
    const Case cases[] = {
        {1, 1, 1},
        {512, 1, 1},
        {513, 2, 1},
        {65535ull * 512, 65535, 1},
        {65535ull * 512 + 1, 256, 256},
        {65536ull * 512, 256, 256},
    };
    for (const Case &c : cases) {
        dim3 d = cuda_grid_dims(c.n);
        EXPECT_EQ(d.x, c.x) << c.n;
        EXPECT_EQ(d.y, c.y) << c.n;
        EXPECT_EQ(d.z, 1u) << c.n;
    }
    // For these sizes only the rule is checked, not the exact shape: the grid may have spare
    // threads but must not have too few. The cast widens the product to 64 bits before it is
    // multiplied out.
    for (unsigned long long n : {1000ull, 65536ull * 512 + 7, 123456789ull, 4000000000ull}) {
        dim3 d = cuda_grid_dims(n);
        EXPECT_GE(static_cast<unsigned long long>(d.x) * d.y * 512, n) << n;
        EXPECT_LE(d.y, 65535u) << n;
    }
    // The count rounds up: 1024 / 512 is exactly 2, while one thread more needs a third block.
    EXPECT_EQ(cuda_block_count(1024, 512), 2);
    EXPECT_EQ(cuda_block_count(1025, 512), 3);
}

TEST_F(QuilCuda, ArraysRoundTripThroughTheDevice) {
    std::vector<float> host = {1, -2, 3.5f, 4, 5};
    float *d = cuda_make_array(host.data(), host.size());
    std::vector<float> back(host.size());
    cuda_pull_array(d, back.data(), back.size());
    EXPECT_EQ(back, host);
    std::vector<float> other = {9, 8, 7, 6, 5};
    cuda_push_array(d, other.data(), other.size());
    // The next line reads the ordinary host vector with no wait in between, so the copy must be
    // complete when this call returns.
    cuda_pull_array_async(d, back.data(), back.size());
    EXPECT_EQ(back, other);
    testing::internal::CaptureStdout();
    std::vector<float> close = {9, 8, 7, 6, 3};
    // Only the last element differs, 5 against 3. The return value is the sum of squares, 2 * 2 =
    // 4, while the printed figure is the root of the mean, sqrt(4 / 5) = 0.894427.
    EXPECT_EQ(cuda_compare(d, close.data(), close.size(), "lbl"), 4.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error lbl: 0.894427\n");
    cuda_free(d);

    std::vector<int> ints = {3, 1, 4};
    int *di = cuda_make_int_array_new_api(ints.data(), ints.size());
    std::vector<int> iback(3);
    ASSERT_EQ(cudaMemcpy(iback.data(), di, 12, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(iback, ints);
    cuda_free(di);
    // The pointers travel as plain values and are not followed on the device, so a host address
    // serves as a recognisable entry.
    void *ptrs[2] = {&ints, nullptr};
    void **dp = cuda_make_array_pointers(ptrs, 2);
    void *pback[2] = {};
    ASSERT_EQ(cudaMemcpy(pback, dp, sizeof pback, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(pback[0], ptrs[0]);
    cuda_free(dp);
    float *pinned = cuda_make_array_pinned(host.data(), host.size());
    EXPECT_EQ(std::vector<float>(pinned, pinned + host.size()), host);
    EXPECT_TRUE(gpu_host::is_device_accessible(pinned));
    cuda_free_host(pinned);
    int *counts = cuda_make_int_array(4);
    EXPECT_TRUE(gpu_host::is_device_accessible(counts));
    cuda_free(counts);

    float *r = cuda_make_array(nullptr, 1000);
    cuda_random(r, 1000);
    std::vector<float> rv(1000);
    cuda_pull_array(r, rv.data(), rv.size());
    for (float v : rv) ASSERT_TRUE(v > 0.0f && v <= 1.0f) << v;
    cuda_free(r);
}

TEST_F(QuilCuda, PinnedPoolCarvesAdjacentPiecesAndOpensBlocksAtTheEnd) {
    const std::size_t GiB = 1073741824, MiB = 1048576;
    std::size_t pinned_before = gpu_host::pinned_memory_in_use();
    testing::internal::CaptureStdout();
    // One byte over 1 GiB forces a second block, which later shows that the pool does not move on
    // to it.
    pre_allocate_pinned_memory(GiB + 1);  // two blocks
    pinned_pool_state s = get_pinned_pool_state();
    EXPECT_EQ(s.block_count, 2u);

    float *one = cuda_make_array_pinned_preallocated(nullptr, 1);
    std::vector<float> data(128, 2.5f);
    // A size that is already a multiple of 512 still grows by 512: 4 bytes become 512, but 128 * 4
    // = 512 bytes become 1024. The fill is then 512 + 1024 = 1536.
    float *more = cuda_make_array_pinned_preallocated(data.data(), 128);
    EXPECT_EQ(reinterpret_cast<char *>(more), reinterpret_cast<char *>(one) + 512);  // 1 float takes 512 bytes
    EXPECT_EQ(std::vector<float>(more, more + 128), data);
    EXPECT_EQ(get_pinned_pool_state().fill, 512u + 1024u);  // 128 floats take 1024 bytes

    // Fill block 0 up to 512 bytes short of its end: the next 512-byte piece would end exactly at 1 GiB.
    std::size_t fill = get_pinned_pool_state().fill;
    // Here rest is 1073741824 - 512 - 1536 = 1073739776 bytes. Each half is 536869888, which is
    // 1024 below half a block, so both pieces are still carved from block 0.
    std::size_t rest = GiB - 512 - fill;  // split in two pieces below half a block
    std::size_t first = (rest / 2) / 512 * 512;
    // Each request asks for 512 bytes less than its share, because the rounding adds them back.
    // Asking for the full share would overshoot the intended fill.
    cuda_make_array_pinned_preallocated(nullptr, (first - 512) / 4);
    cuda_make_array_pinned_preallocated(nullptr, (rest - first - 512) / 4);
    s = get_pinned_pool_state();
    ASSERT_EQ(s.fill, GiB - 512);
    ASSERT_EQ(s.current_block, 0u);
    // A piece that would end exactly at the end of the block does not count as fitting, so this
    // request opens a new block.
    float *at_end = cuda_make_array_pinned_preallocated(nullptr, 1);
    s = get_pinned_pool_state();
    EXPECT_EQ(s.block_count, 3u);  // a new block at the end of the table; block 1 is passed over
    EXPECT_EQ(s.current_block, 2u);
    float *next = cuda_make_array_pinned_preallocated(nullptr, 1);
    EXPECT_EQ(reinterpret_cast<char *>(next), reinterpret_cast<char *>(at_end) + 512);  // carved from the new block

    // 134217600 * 4 + 512 is 536870912 bytes, half of 1 GiB. The current block has only 1024 bytes
    // in use, yet a request of exactly this size gets a block of its own.
    cuda_make_array_pinned_preallocated(nullptr, 134217600);  // exactly half a block once rounded: a new block
    EXPECT_EQ(get_pinned_pool_state().block_count, 4u);
    cuda_make_array_pinned_preallocated(nullptr, 134217728);  // larger than half a block: outside the pool
    s = get_pinned_pool_state();
    EXPECT_EQ(s.block_count, 4u);
    EXPECT_EQ(s.bypass_count, 1u);
    // Four blocks of 1 GiB plus the array outside the pool. That array counts as exactly 512 MiB,
    // without the extra 512 bytes that pool pieces get.
    EXPECT_EQ(gpu_host::pinned_memory_in_use() - pinned_before, 4 * GiB + 512 * MiB);

    release_pinned_blocks();
    s = get_pinned_pool_state();
    EXPECT_EQ(s.block_count, 0u);
    EXPECT_EQ(s.current_block, 0u);
    EXPECT_EQ(s.fill, 0u);
    EXPECT_EQ(gpu_host::pinned_memory_in_use(), pinned_before);  // the arrays outside the pool went too

    pre_allocate_pinned_memory(GiB);  // a re-created network carves from its first block again
    cuda_make_array_pinned_preallocated(nullptr, 1);
    s = get_pinned_pool_state();
    EXPECT_EQ(s.current_block, 0u);
    EXPECT_EQ(s.fill, 512u);
    release_pinned_blocks();
    std::string out = testing::internal::GetCapturedStdout();
    // Sizes are printed in whole megabytes, so the extra byte disappears from 1024 MB although it
    // caused the second block. Likewise the 512-byte request that opened a block appears below as
    // 0 MB: the message gives the request, not the block size.
    EXPECT_NE(out.find("pre_allocate: size = 1024 MB, num_of_blocks = 2, block_size = 1024 MB"), std::string::npos);
    EXPECT_NE(out.find("Try to allocate new pinned BLOCK, size = 0 MB"), std::string::npos);
    EXPECT_NE(out.find("Try to allocate new pinned memory, size = 512 MB"), std::string::npos);
}

TEST_F(QuilCuda, FailedStatusReportsItsLocationAndEnds) {
    // Fixes the order of the messages: the hint first, then the location, then the error text. The
    // line number stays open so that edits to the source do not break the test.
    std::string expected = std::string(" Try to set subdivisions=64 in your cfg-file. .*") +
                           "CUDA status Error: file: src/quil_cuda : cuda_make_array\\(\\) : line: [0-9]+ : build time: " +
                           build_time_pattern + ".*CUDA Error: out of memory";
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            gpu_host::inject_error("cudaMalloc", cudaErrorMemoryAllocation);
            cuda_make_array(nullptr, 10);
        },
        ::testing::ExitedWithCode(1), expected);
}

TEST_F(QuilCuda, FailedDeviceWaitReportsTheCheckedLocation) {
    // The status text is the failed wait itself, while the file and function are those of the
    // check inside cuda_free.
    std::string expected = std::string("CUDA status = cudaDeviceSynchronize\\(\\) Error: file: src/quil_cuda : cuda_free\\(\\) ") +
                           ": line: [0-9]+ : build time: " + build_time_pattern + ".*CUDA Error: unspecified launch failure";
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            gpu_host::inject_error("cudaDeviceSynchronize", cudaErrorLaunchFailure);
            cuda_free(nullptr);  // succeeds; the wait for the device that every check makes does not
        },
        ::testing::ExitedWithCode(1), expected);
}

__global__ void nothing_kernel() {}

// 2048 threads exceed the limit of 1024 per block, so the launch fails and leaves its error
// pending in the runtime. The check in cuda_free finds its own status good but still ends the
// process, and the word Prev marks the error as an earlier one.
TEST_F(QuilCuda, EarlierErrorSurfacesAtTheNextCheckAsPrev) {
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            launch_kernel(nothing_kernel, dim3(1), dim3(2048), 0, nullptr);  // unchecked bad launch
            cuda_free(nullptr);                                            // status 0, but the last error is set
        },
        ::testing::ExitedWithCode(1), "CUDA Error Prev: invalid configuration argument");
}

// The limit is 1048576 bytes. The first array takes 800000 and fits; the second needs 400000 more
// and does not.
TEST_F(QuilCuda, DeviceOutOfMemoryUnderALimit) {
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            gpu_host::set_device_memory_limit(1 << 20);
            float *a = cuda_make_array(nullptr, 200000);
            (void)a;
            cuda_make_array(nullptr, 100000);
        },
        ::testing::ExitedWithCode(1), "subdivisions=64.*CUDA Error: out of memory");
}

TEST_F(QuilCuda, PinnedAllocationFailureNamesPinnedMemory) {
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            gpu_host::inject_error("cudaHostAlloc", cudaErrorMemoryAllocation);
            cuda_make_array_pinned(nullptr, 4);
        },
        ::testing::ExitedWithCode(1), " Can't allocate CUDA-pinned memory on CPU-RAM .*CUDA Error: out of memory");
}

// Eight threads with 128 waits each fill the table to exactly 1024 events. The marker line proves
// that none of these was refused, and a lost count under contention would let the 1025th call
// return, which fails the test.
TEST_F(QuilCuda, EventTableIsBoundedAcrossThreads) {
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([t] {
                    // The modulo keeps the stream number within 0..15 while different threads work
                    // on the same streams.
                    for (int k = 0; k < 128; ++k) wait_stream((t + k) % 16);
                });
            for (auto &th : threads) th.join();
            std::fprintf(stderr, "1024 events held\n");
            wait_stream(0);  // the 1025th
        },
        ::testing::ExitedWithCode(1), "1024 events held.*CUDA max_events exceeded");
}

// Runs in the test process, so if the first reset left the table full, the next wait would end the
// whole run. The second reset leaves the table empty for later tests.
TEST_F(QuilCuda, ResetEventsEmptiesTheTable) {
    for (int k = 0; k < 1024; ++k) wait_stream(k % 16);
    reset_wait_stream_events();
    wait_stream(3);  // room again
    reset_wait_stream_events();
}

// Tries the first value past the upper end and the first below zero. The streams are not
// redirected here, so the messages must reach standard error by themselves.
TEST_F(QuilCuda, StreamAndDeviceNumbersOutsideTheTablesAreRefused) {
    EXPECT_EXIT(switch_stream(16), ::testing::ExitedWithCode(1), "stream number 16 is outside 0..15");
    EXPECT_EXIT(wait_stream(-1), ::testing::ExitedWithCode(1), "stream number -1 is outside 0..15");
    EXPECT_EXIT(cuda_set_device(16), ::testing::ExitedWithCode(1), "CUDA device 16 is outside 0..15");
}

TEST_F(QuilCuda, SwitchStreamBecomesTheDeviceStream) {
    testing::internal::CaptureStdout();
    cudaStream_t s5 = switch_stream(5);
    EXPECT_EQ(get_cuda_stream(), s5);
    EXPECT_EQ(switch_stream(5), s5);  // created once
    cudaStream_t s6 = switch_stream(6);
    EXPECT_NE(s6, s5);
    EXPECT_EQ(get_cuda_stream(), s6);
    std::string out = testing::internal::GetCapturedStdout();
    // The first and last positions agree only if the message does not appear twice, so the second
    // switch_stream(5) printed no further creation.
    EXPECT_EQ(out.find(" Create stream 5 \n"), out.rfind(" Create stream 5 \n"));
}

// A failed creation is reported but is not fatal: the child goes on and ends itself with code 0.
// The flags start at 0, so the final message depends on the query succeeding and on the stream
// really being non-blocking.
TEST_F(QuilCuda, FailedStreamCreationIsRetriedNonBlocking) {
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            gpu_host::inject_error("cudaStreamCreate", cudaErrorMemoryAllocation);
            unsigned flags = 0;
            bool ok = cudaStreamGetFlags(get_cuda_stream(), &flags) == cudaSuccess;
            std::fprintf(stderr, "stream %s\n", ok && flags == cudaStreamNonBlocking ? "non-blocking" : "missing");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "cudaStreamCreate error: 2 .*CUDA Error: out of memory\n.*stream non-blocking");
}

// Writes to standard error, where the death test looks. The context argument is unused, and the
// test registers null for it.
void print_hook(const char *message, void *) { std::fprintf(stderr, "hook: %s\n", message); }

// The pattern also fixes the order: the location line is printed before the hook receives the
// message.
TEST_F(QuilCuda, FailedDeviceCallReachesTheFatalHook) {
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            set_fatal_hook(print_hook, nullptr);
            check_error(cudaErrorInvalidValue);
        },
        ::testing::ExitedWithCode(1), "Quillax error location: src/quil_cuda, check_error, .*\nhook: CUDA Error: ");
}

TEST_F(QuilCuda, CublasFailureEndsTheProcess) {
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            gpu_host::inject_blas_status("cublasCreate", CUBLAS_STATUS_NOT_INITIALIZED);
            blas_handle();
        },
        ::testing::ExitedWithCode(1),
        "cuBLAS status Error in: file: src/quil_cuda : blas_handle\\(\\) : line: [0-9]+.*cuBLAS Error\n.*"
        "cuBLAS Error: CUBLAS_STATUS_NOT_INITIALIZED");
}

// During a capture the copy is only recorded, and d receives its values when the graph is
// launched. Reading them back therefore shows both that the check left the capture intact and that
// the copy is part of the graph. The pinned source must outlive the launch, because the graph
// reads it then.
TEST_F(QuilCuda, ChecksDoNotWaitForTheDeviceWhileTheStreamCaptures) {
    std::vector<float> host = {1, 2, 3};
    float *pinned = cuda_make_array_pinned(host.data(), 3);  // captured copies come from pinned memory
    float *d = cuda_make_array(nullptr, 3);
    cudaStream_t s = get_cuda_stream();
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    cuda_push_array(d, pinned, 3);  // checked: a device wait here would break the capture
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    std::vector<float> back(3);
    cuda_pull_array(d, back.data(), 3);
    EXPECT_EQ(back, host);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
    cuda_free(d);
    cuda_free_host(pinned);
}

TEST_F(QuilCuda, InformationShowsAMissingDeviceAsCountZero) {
    struct Case {
        bool no_device, old_driver;
        const char *expect;
    };
    const Case cases[] = {
        {false, false, " CUDA-version: 11080 (12020), GPU count: 1  \n"},
        {true, false, " CUDA-version: 11080 (12020), GPU count: 0  \n"},
        {false, true, " CUDA-version: 11080 (0)\n Warning: CUDA-version is higher than Driver-version! \n, GPU count: 0  \n"},
    };
    for (const Case &c : cases) {
        // Resets within the loop, since a device count of 0 from one case would otherwise carry
        // over into the next.
        gpu_host::reset_for_tests();
        if (c.no_device) gpu_host::set_device_count(0);
        gpu_host::set_insufficient_driver(c.old_driver);
        testing::internal::CaptureStderr();
        show_cuda_cudnn_info();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expect);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // nothing left to surface at a later check
    }
}

TEST_F(QuilCuda, ContextAndComputeCapability) {
    EXPECT_NE(cuda_get_context(), nullptr);
    gpu_host::fail_context_query(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cuda_get_context(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " Error: cuCtxGetCurrent() is failed \n");
    // Seven characters and the terminating zero fill this buffer exactly.
    char name[8];
    EXPECT_EQ(get_gpu_compute_capability(0, name, sizeof name), 860);
    EXPECT_STREQ(name, "Quillax");  // bounded by the buffer
    // A caller that wants only the number may pass a null name with size 0.
    EXPECT_EQ(get_gpu_compute_capability(0, nullptr, 0), 860);
}

// Device 1 lies within the table range 0..15, so with a single device it is the runtime that
// refuses it, as an invalid ordinal. The lowered device count exists only in the child process.
TEST_F(QuilCuda, SelectingADeviceRecordsIt) {
    gpu_host::set_device_count(3);
    cuda_set_device(2);
    EXPECT_EQ(current_gpu_index.load(), 2);
    EXPECT_EQ(cuda_get_device(), 2);
    EXPECT_EXIT(
        {
            redirect_for_death_test();
            gpu_host::set_device_count(1);
            cuda_set_device(1);
        },
        ::testing::ExitedWithCode(1), "CUDA status Error: file: src/quil_cuda : cuda_set_device.*invalid device ordinal");
    // The selected index outlives this test, so device 0 is selected again for those that follow.
    cuda_set_device(0);
}

}  // namespace qxt_gpu_test_quil_cuda
}  // namespace
#endif
