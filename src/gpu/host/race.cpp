// Shared memory of the host back end (an arena of pages per OS thread) and the race check that watches it
// through page protection: a fault records the access, a single step lets the instruction through, and the
// trap after it protects the page again.
#include "gpu/host/race.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "gpu/host/fiber.h"
#include "gpu/host/internal.h"

namespace gpu_host {

QX_CONTEXT_TLS bool in_atomic = false;

namespace {

constexpr std::size_t page_size = 4096;
// 48 KiB of dynamic and up to 112 KiB of static shared memory per block.
constexpr std::size_t arena_capacity = 160 * 1024;
constexpr std::size_t dynamic_limit = 48 * 1024;
constexpr int max_static_arrays = 32;

struct Slot {
    const void *key;
    std::size_t offset;
};

struct Arena {
    char *base = nullptr;
    std::size_t dynamic = 0;
    std::size_t used = 0;
    std::size_t high = 0;  // bytes any block of this OS thread has used
    bool poison = false;
    Slot slots[max_static_arrays];
    int slot_count = 0;
    ~Arena() {
        if (base) munmap(base, arena_capacity);
    }
    void ensure() {
        if (base) return;
        void *p = mmap(nullptr, arena_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) host_fatal("cannot map the shared memory of a block");
        base = static_cast<char *>(p);
    }
};
thread_local Arena arena;

// What is known of one byte of the arena in the current interval.
struct Shadow {
    std::uint32_t interval;
    std::uint32_t writer_generation;  // of the writer's warp synchronisations, when it wrote
    std::uint32_t reader_generation;  // the latest of the readers'
    std::int16_t writer;              // thread, or -1
    std::int16_t reader;              // first reader, or -1
    std::int16_t reader_warp;         // the readers' common warp, or -2 when they differ
    std::uint16_t many_readers;
};

struct Access {
    char *address;
    bool write;
    bool atomic;
    std::size_t saved;
    unsigned char before[32];
};

struct Race {
    char *lo = nullptr, *hi = nullptr;
    Shadow *shadow = nullptr;
    std::uint32_t interval = 0;
    unsigned thread = 0;
    const unsigned *warp_generation = nullptr;
    // The instruction being stepped: its accesses and the pages opened for it.
    bool stepping = false;
    Access pending[4];
    int pending_count = 0;
    char *open_pages[4];
    int open_count = 0;
    // The first race of the block.
    bool found = false;
    std::size_t offset = 0;
    int first = 0, second = 0;
    bool first_wrote = false, second_wrote = false, first_many = false;
    ~Race() {
        if (shadow) munmap(shadow, arena_capacity * sizeof(Shadow));
    }
};
thread_local Race race_storage;
// Read by the signal handlers: a plain pointer in the initial-exec model, set only while a block is checked.
QX_CONTEXT_TLS Race *active_race = nullptr;

const unsigned no_warp_generation = 0;

void note_race(Race &r, std::size_t offset, int other, bool other_wrote, bool other_many, bool wrote) {
    if (r.found) return;
    r.found = true;
    r.offset = offset;
    r.first = other;
    r.first_wrote = other_wrote;
    r.first_many = other_many;
    r.second = static_cast<int>(r.thread);
    r.second_wrote = wrote;
}

void record_byte(Race &r, std::size_t i, bool write) {
    Shadow &s = r.shadow[i];
    if (s.interval != r.interval) s = Shadow{r.interval, 0, 0, -1, -1, -1, 0};
    const int t = static_cast<int>(r.thread);
    const int warp = t / 32;
    const unsigned generation = r.warp_generation ? *r.warp_generation : 0;
    // Two accesses of one warp are ordered when the warp synchronised between them.
    auto ordered = [&](int other_warp, std::uint32_t other_generation) {
        return other_warp == warp && other_generation < generation;
    };
    if (s.writer >= 0 && s.writer != t && !ordered(s.writer / 32, s.writer_generation))
        note_race(r, i, s.writer, true, false, write);
    if (write) {
        bool others_read = s.reader >= 0 && (s.reader != t || s.many_readers);
        if (others_read && !ordered(s.reader_warp, s.reader_generation))
            note_race(r, i, s.reader == t ? -1 : s.reader, false, s.many_readers != 0, true);
        s.writer = static_cast<std::int16_t>(t);
        s.writer_generation = generation;
    } else if (s.reader < 0) {
        s.reader = static_cast<std::int16_t>(t);
        s.reader_warp = static_cast<std::int16_t>(warp);
        s.reader_generation = generation;
    } else if (s.reader != t || s.many_readers) {
        s.many_readers = 1;
        if (s.reader_warp != warp) s.reader_warp = -2;
        s.reader_generation = std::max<std::uint32_t>(s.reader_generation, generation);
    }
}

// The bytes a stepped access covered: those a write changed (at least its first byte); a read's first byte.
void record_access(Race &r, const Access &a) {
    std::size_t first = static_cast<std::size_t>(a.address - r.lo);
    std::size_t count = 1;
    if (a.write) {
        std::size_t last = 0;
        for (std::size_t k = 0; k < a.saved; ++k)
            if (static_cast<unsigned char>(a.address[k]) != a.before[k]) last = k + 1;
        count = std::max<std::size_t>(1, last);
    }
    for (std::size_t k = 0; k < count; ++k) record_byte(r, first + k, a.write);
}

void protect(char *lo, std::size_t bytes, int protection) {
    if (mprotect(lo, bytes, protection) != 0) host_fatal("cannot change the protection of shared memory");
}

struct sigaction previous_segv, previous_trap;

void pass_on(int sig, siginfo_t *info, void *context, const struct sigaction &previous) {
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN) return;
    if (previous.sa_handler == SIG_DFL) {
        // The default action: the fault repeats when the instruction runs again; a trap is raised anew.
        signal(sig, SIG_DFL);
        if (sig != SIGSEGV) raise(sig);
        return;
    }
    previous.sa_handler(sig);
}

constexpr greg_t trap_flag = 0x100;

void on_fault(int sig, siginfo_t *info, void *context) {
    Race *r = active_race;
    char *address = static_cast<char *>(info->si_addr);
    if (!r || address < r->lo || address >= r->hi || r->open_count == 4 || r->pending_count == 4) {
        pass_on(sig, info, context, previous_segv);
        return;
    }
    auto *uc = static_cast<ucontext_t *>(context);
    char *page = r->lo + (static_cast<std::size_t>(address - r->lo) / page_size) * page_size;
    protect(page, page_size, PROT_READ | PROT_WRITE);
    r->open_pages[r->open_count++] = page;
    Access &a = r->pending[r->pending_count++];
    a.address = address;
    a.write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    a.atomic = in_atomic;
    a.saved = std::min<std::size_t>(sizeof a.before, static_cast<std::size_t>(page + page_size - address));
    std::memcpy(a.before, address, a.saved);
    r->stepping = true;
    uc->uc_mcontext.gregs[REG_EFL] |= trap_flag;
}

void on_trap(int sig, siginfo_t *info, void *context) {
    Race *r = active_race;
    if (!r || !r->stepping) {
        pass_on(sig, info, context, previous_trap);
        return;
    }
    auto *uc = static_cast<ucontext_t *>(context);
    uc->uc_mcontext.gregs[REG_EFL] &= ~trap_flag;
    for (int k = 0; k < r->pending_count; ++k)
        if (!r->pending[k].atomic) record_access(*r, r->pending[k]);
    for (int k = 0; k < r->open_count; ++k) protect(r->open_pages[k], page_size, PROT_NONE);
    r->pending_count = 0;
    r->open_count = 0;
    r->stepping = false;
}

std::once_flag handlers_once;

}  // namespace

void *static_shared(const void *key, std::size_t bytes, std::size_t alignment) {
    Arena &a = arena;
    for (int i = 0; i < a.slot_count; ++i)
        if (a.slots[i].key == key) return a.base + a.slots[i].offset;
    if (a.slot_count == max_static_arrays) host_fatal("a block declares more than 32 shared arrays");
    std::size_t align = std::max<std::size_t>(alignment, 16);
    std::size_t offset = (a.used + align - 1) / align * align;
    if (offset + bytes > arena_capacity) host_fatal("a block's shared arrays exceed 160 KiB");
    a.slots[a.slot_count++] = Slot{key, offset};
    a.used = offset + bytes;
    if (a.poison && a.used > a.high) {
        std::size_t from = std::max(offset, a.high);
        std::memset(a.base + from, 0xff, a.used - from);
    }
    a.high = std::max(a.high, a.used);
    return a.base + offset;
}

void arena_begin_block(std::size_t dynamic_bytes, bool poison) {
    Arena &a = arena;
    a.ensure();
    if (dynamic_bytes > dynamic_limit) host_fatal("more than 48 KiB of dynamic shared memory");
    a.dynamic = (dynamic_bytes + 15) / 16 * 16;
    a.used = a.dynamic;
    a.slot_count = 0;
    a.poison = poison;
    a.high = std::max(a.high, a.used);
    if (poison) std::memset(a.base, 0xff, a.high);
}

void *arena_dynamic() { return arena.base; }

void race_install_handlers() {
    std::call_once(handlers_once, [] {
        // The fiber stacks' overflow report installs its own fault handler on first use: before ours, so that
        // ours passes other faults on to it.
        std::size_t size = 0;
        (void)fiber_stack(0, &size);
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous_segv);
        action.sa_sigaction = on_trap;
        sigaction(SIGTRAP, &action, &previous_trap);
    });
}

void race_begin_block(unsigned threads) {
    if (threads > 32767) host_fatal("race check: block too large");
    Arena &a = arena;
    Race &r = race_storage;
    if (!r.shadow) {
        void *p = mmap(nullptr, arena_capacity * sizeof(Shadow), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) host_fatal("cannot map the race check's shadow memory");
        r.shadow = static_cast<Shadow *>(p);
    }
    // Static arrays are placed while the block runs: poison all of the arena now rather than under protection.
    std::memset(a.base, 0xff, arena_capacity);
    a.high = arena_capacity;
    r.lo = a.base;
    r.hi = a.base + arena_capacity;
    ++r.interval;
    r.found = false;
    r.thread = 0;
    r.warp_generation = &no_warp_generation;
    r.stepping = false;
    r.pending_count = r.open_count = 0;
    active_race = &r;
    protect(r.lo, arena_capacity, PROT_NONE);
}

void race_set_thread(unsigned flat, const unsigned *warp_generation) {
    Race *r = active_race;
    if (!r) return;
    r->thread = flat;
    r->warp_generation = warp_generation ? warp_generation : &no_warp_generation;
}

void race_next_interval() {
    if (Race *r = active_race) ++r->interval;
}

bool race_end_block(char *message, std::size_t size) {
    Race *r = active_race;
    if (!r) return false;
    active_race = nullptr;
    protect(r->lo, arena_capacity, PROT_READ | PROT_WRITE);
    if (!r->found) return false;
    char first[64];
    if (r->first < 0)
        std::snprintf(first, sizeof first, "other threads read");
    else
        std::snprintf(first, sizeof first, "thread %d %s", r->first,
                      r->first_wrote ? "wrote" : (r->first_many ? "read (with others)" : "read"));
    std::snprintf(message, size,
                  "shared-memory race at byte %zu of the block's shared memory: %s it and thread %d %s it in the same "
                  "barrier interval",
                  r->offset, first, r->second, r->second_wrote ? "wrote" : "read");
    return true;
}

}  // namespace gpu_host
