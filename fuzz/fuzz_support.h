// What every fuzz target shares: an input handed to the library as a file, and a run in which the library's
// intended refusal of an input (its fatal path: a message and exit status 1) is a normal outcome.
//
// The library ends the process on a configuration error, a failed allocation and the like, through its fatal
// path (fatal_exit, which calls the fatal hook and then exit). Here the hook notes that path and `exit` is taken
// over for the duration of a run: after the fatal path it jumps back to the harness, which then releases what the
// run had allocated and closes the files it had opened, so that one process can go on fuzzing. An exit that did
// not come through the fatal path, and everything the sanitizers report (a signal, an overrun, undefined
// behaviour, a leak after a successful run), stay findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxfuzz {

// Sets up the process once (from LLVMFuzzerInitialize, with its arguments): single-threaded OpenMP, standard
// input from /dev/null, a working folder of its own for the notes the library writes, the trackers.
void initialize(int *argc, char ***argv);

// Lowers the picture limit to 2^22 pixels, as the targets do for speed (larger pictures pass the library's own
// limit but make a run slow enough to stall the search), unless QX_FUZZ_REAL_LIMITS is set: a search at the
// library's real limits (with ASAN_OPTIONS=max_allocation_size_mb=0 for its allocation limit as well).
void limit_pictures_for_speed();

// The path of a file holding the bytes given (the same path for every input of a target; `slot` tells files
// apart when a target needs more than one).
const char *input_path(const std::uint8_t *data, std::size_t size, int slot = 0);

// Runs body; returns true when it came back normally, false when the library ended it through exit (anything it
// allocated or opened meanwhile is released).
bool run_guarded(void (*body)(void *), void *context);

template <typename F>
bool run(F &&f) {
    return run_guarded([](void *c) { (*static_cast<F *>(c))(); }, &f);
}

}  // namespace qxfuzz
