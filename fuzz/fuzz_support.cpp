// The fuzz targets' shared harness: inputs as files, and runs that the library may end through exit.
#include "fuzz_support.h"

#include "core/fatal.h"
#include "image/image_decode.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

// Sanitizer settings every target needs. An allocation beyond 256 MB fails (as on a small machine) and the
// library's checked allocation then ends the run through its fatal path, which is a normal outcome here (a search
// at the real limits sets ASAN_OPTIONS=max_allocation_size_mb=0, which takes precedence).
// Memory a run allocated with new may be released by the harness with free after the run was cut short.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256:alloc_dealloc_mismatch=0:"
           "detect_odr_violation=0:handle_abort=1";
}
extern "C" const char *__ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace {

using exit_fn = void (*)(int);
using fopen_fn = FILE *(*)(const char *, const char *);
using fclose_fn = int (*)(FILE *);

exit_fn real_exit;
fopen_fn real_fopen, real_fopen64;
fclose_fn real_fclose;

pthread_t g_thread;
std::atomic<bool> g_in_run{false};
thread_local bool t_tracking = false;
thread_local bool t_fatal_path = false;  // the library's fatal path has been entered on this thread
sigjmp_buf g_jump;

// Allocations of the fuzzing thread during a run: an open-addressing table of pointers and a journal of the
// slots used, so that neither is ever allocated nor scanned whole.
constexpr std::size_t kSlotBits = 21, kSlots = std::size_t{1} << kSlotBits, kJournal = kSlots / 2;
void *g_slots[kSlots];
std::size_t g_journal[kJournal];
std::size_t g_journal_size = 0;
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
void *const kGone = reinterpret_cast<void *>(1);

struct lock_guard {
    lock_guard() {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~lock_guard() { g_lock.clear(std::memory_order_release); }
};

std::size_t slot_of(const volatile void *p) {
    std::uint64_t x = reinterpret_cast<std::uintptr_t>(p);
    x ^= x >> 29;
    x *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x >> (64 - kSlotBits));
}

void remember_allocation(const volatile void *p, std::size_t) {
    if (!t_tracking || !p) return;
    lock_guard lock;
    if (g_journal_size == kJournal) return;  // a run this large leaks what it leaves; never seen in practice
    std::size_t s = slot_of(p);
    while (g_slots[s] && g_slots[s] != kGone) s = (s + 1) & (kSlots - 1);
    g_slots[s] = const_cast<void *>(p);
    g_journal[g_journal_size++] = s;
}

void forget_allocation(const volatile void *p) {
    if (!g_in_run.load(std::memory_order_relaxed) || !p) return;
    lock_guard lock;
    for (std::size_t s = slot_of(p); g_slots[s]; s = (s + 1) & (kSlots - 1))
        if (g_slots[s] == p) {
            g_slots[s] = kGone;
            return;
        }
}

// Files opened by the fuzzing thread during a run.
constexpr int kFiles = 256;
FILE *g_files[kFiles];

void remember_file(FILE *f) {
    if (!f || !t_tracking) return;
    for (FILE *&slot : g_files)
        if (!slot) {
            slot = f;
            return;
        }
}

void forget_file(FILE *f) {
    for (FILE *&slot : g_files)
        if (slot == f) slot = nullptr;
}

// Ends a run: on a cut-short run closes its files and frees its allocations; the table is emptied either way.
void end_run(bool cut_short) {
    t_tracking = false;
    if (cut_short)
        for (FILE *&f : g_files)
            if (f) {
                FILE *open = f;
                f = nullptr;
                real_fclose(open);
            }
    g_in_run.store(false);
    for (std::size_t j = 0; j < g_journal_size; ++j) {
        void *&slot = g_slots[g_journal[j]];
        if (cut_short && slot && slot != kGone) std::free(slot);
        slot = nullptr;
    }
    g_journal_size = 0;
    for (FILE *&f : g_files) f = nullptr;
    // Notes the library appends to in the working directory would grow without end over millions of inputs.
    unlink("bad.list");
    unlink("bad_label.list");
}

int memfd_for(int slot) {
    static int fds[4] = {-1, -1, -1, -1};
    if (fds[slot] < 0) fds[slot] = memfd_create("qxfuzz", 0);
    if (fds[slot] < 0) std::abort();
    return fds[slot];
}

}  // namespace

// The library's way out of a run: through its fatal path (the hook below has seen it) back to the harness. Any
// other exit during a run is a finding: a reader must not end the process behind the fatal path's back.
extern "C" void exit(int status) noexcept {
    if (g_in_run.load() && t_tracking && pthread_equal(pthread_self(), g_thread)) {
        if (t_fatal_path) siglongjmp(g_jump, 1);
        std::fprintf(stderr, "==qxfuzz== exit(%d) outside the library's fatal path\n", status);
        std::abort();
    }
    real_exit(status);
    __builtin_unreachable();
}

namespace {
// Returns to fatal_exit, which then ends the process through exit, where the run is cut short.
void note_fatal_path(const char *, void *) { t_fatal_path = true; }
}  // namespace

extern "C" FILE *fopen(const char *path, const char *mode) {
    FILE *f = real_fopen(path, mode);
    remember_file(f);
    return f;
}

extern "C" FILE *fopen64(const char *path, const char *mode) {
    FILE *f = real_fopen64(path, mode);
    remember_file(f);
    return f;
}

extern "C" int fclose(FILE *f) {
    forget_file(f);
    return real_fclose(f);
}

namespace qxfuzz {

namespace {
// The process works in a folder of its own (below), so relative paths among the arguments (inputs, corpus
// folders, -artifact_prefix, -dict, -exact_artifact_path) are made absolute first.
void make_paths_absolute(int argc, char **argv) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return;
    static const char *const kPathOptions[] = {"-artifact_prefix=", "-dict=", "-exact_artifact_path="};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::size_t value = 0;
        if (arg[0] == '-') {
            value = std::string::npos;
            for (const char *option : kPathOptions)
                if (arg.rfind(option, 0) == 0) value = std::strlen(option);
            if (value == std::string::npos) continue;
        }
        if (value >= arg.size() || arg[value] == '/') continue;
        static std::string kept[256];
        if (i >= 256) continue;
        kept[i] = arg.substr(0, value) + cwd + "/" + arg.substr(value);
        argv[i] = kept[i].data();
    }
}
}  // namespace

void initialize(int *argc, char ***argv) {
    if (argc && argv) make_paths_absolute(*argc, *argv);
    real_exit = reinterpret_cast<exit_fn>(dlsym(RTLD_NEXT, "exit"));
    real_fopen = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen"));
    real_fopen64 = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen64"));
    real_fclose = reinterpret_cast<fclose_fn>(dlsym(RTLD_NEXT, "fclose"));
    if (!real_exit || !real_fopen || !real_fopen64 || !real_fclose) std::abort();
    g_thread = pthread_self();
    setenv("OMP_NUM_THREADS", "1", 1);
    // Nothing may wait for a key.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0), close(null_fd);
    // Notes ("bad.list") land in a directory of the process's own, removed when the process ends normally (a
    // finding's abort leaves it beside the finding's input).
    static char dir[] = "/tmp/qxfuzz_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    __sanitizer_install_malloc_and_free_hooks(remember_allocation, forget_allocation);
    set_fatal_hook(note_fatal_path, nullptr);
}

void limit_pictures_for_speed() {
    if (!std::getenv("QX_FUZZ_REAL_LIMITS")) set_picture_pixel_limit(1LL << 22);
}

const char *input_path(const std::uint8_t *data, std::size_t size, int slot) {
    static char paths[4][64];
    const int fd = memfd_for(slot);
    if (ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    std::snprintf(paths[slot], sizeof paths[slot], "/proc/self/fd/%d", fd);
    return paths[slot];
}

bool run_guarded(void (*body)(void *), void *context) {
    t_fatal_path = false;
    g_in_run.store(true);
    t_tracking = true;
    if (sigsetjmp(g_jump, 0) != 0) {
        end_run(true);
        return false;
    }
    body(context);
    end_run(false);
    return true;
}

}  // namespace qxfuzz
