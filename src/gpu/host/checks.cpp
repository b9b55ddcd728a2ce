// The checks a test can ask of the host back end: their settings (and the session's defaults that
// reset_for_tests returns to), the block orders, and the race reports.
#include "gpu/host/checks.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "gpu/host/internal.h"
#include "gpu/host/race.h"

namespace gpu_host {

namespace {
std::atomic<int> order_setting{static_cast<int>(ThreadOrder::forward)};
std::atomic<unsigned> seed_setting{1};
std::atomic<bool> race_setting{false};
std::atomic<int> default_order{static_cast<int>(ThreadOrder::forward)};
std::atomic<unsigned> default_seed{1};
std::atomic<bool> default_race{false};
std::atomic<unsigned long long> race_count{0};
// Launches of each kernel checked since the check was last turned on: only the first is, to bound its cost.
constexpr unsigned checked_launches_per_kernel = 1;
std::unordered_map<const void *, unsigned> checked_launches;
std::mutex report_mutex;
std::string last_report;
}  // namespace

CheckSettings current_checks() {
    return CheckSettings{static_cast<ThreadOrder>(order_setting.load()), seed_setting.load(), race_setting.load()};
}

bool take_check_budget(const void *kernel) {
    std::lock_guard<std::mutex> lock(report_mutex);
    return ++checked_launches[kernel] <= checked_launches_per_kernel;
}

BlockOrder plan_block_order(ThreadOrder order, unsigned seed, unsigned long long total) {
    if (order == ThreadOrder::reversed) return BlockOrder{total - 1, total - 1};
    if (order != ThreadOrder::shuffled || total <= 1) return BlockOrder{1, 0};
    Shuffler s{seed};
    unsigned long long step = s.next() % total | 1;
    while (std::gcd(step, total) != 1) step += 2;
    return BlockOrder{step, s.next() % total};
}

namespace {

// The name of the function at `offset` in the ELF file `path` from its full symbol table (kernels are mostly
// local functions, which the dynamic symbol table that dladdr reads does not hold); empty when unknown.
std::string local_symbol(const char *path, std::size_t offset, std::size_t address) {
    std::string name;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return name;
    struct stat st {};
    void *map = fstat(fd, &st) == 0 ? mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return name;
    const auto *base = static_cast<const unsigned char *>(map);
    const auto size = static_cast<std::size_t>(st.st_size);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    if (size >= sizeof *eh && std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
        eh->e_shoff + static_cast<std::size_t>(eh->e_shnum) * sizeof(Elf64_Shdr) <= size) {
        const auto *sections = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
        // A position-dependent executable's symbols hold absolute addresses, the others' offsets from the base.
        if (eh->e_type == ET_EXEC) offset = address;
        for (int k = 0; k < eh->e_shnum && name.empty(); ++k) {
            const Elf64_Shdr &symtab = sections[k];
            if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh->e_shnum) continue;
            const Elf64_Shdr &strtab = sections[symtab.sh_link];
            if (symtab.sh_offset + symtab.sh_size > size || strtab.sh_offset + strtab.sh_size > size) continue;
            const auto *symbols = reinterpret_cast<const Elf64_Sym *>(base + symtab.sh_offset);
            for (std::size_t i = 0; i < symtab.sh_size / sizeof(Elf64_Sym); ++i) {
                const Elf64_Sym &s = symbols[i];
                if (ELF64_ST_TYPE(s.st_info) == STT_FUNC && s.st_value <= offset && offset < s.st_value + s.st_size &&
                    s.st_name < strtab.sh_size) {
                    name = reinterpret_cast<const char *>(base + strtab.sh_offset + s.st_name);
                    break;
                }
            }
        }
    }
    munmap(map, size);
    return name;
}

std::string demangled(const std::string &symbol) {
    int status = 0;
    char *name = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : symbol;
    std::free(name);
    return out;
}

}  // namespace

// Names the kernel from the symbol tables of its module, else gives its address within the module.
void report_race(const void *kernel, const std::string &where) {
    char text[900];
    Dl_info info{};
    const bool found = dladdr(kernel, &info) != 0;
    std::string symbol = found && info.dli_sname ? info.dli_sname : "";
    const std::size_t offset =
        found ? static_cast<std::size_t>(static_cast<const char *>(kernel) - static_cast<const char *>(info.dli_fbase))
              : 0;
    if (symbol.empty() && found && info.dli_fname) symbol = local_symbol(info.dli_fname, offset, reinterpret_cast<std::size_t>(kernel));
    if (!symbol.empty()) {
        std::snprintf(text, sizeof text, "kernel %s, %s", demangled(symbol).c_str(), where.c_str());
    } else {
        std::snprintf(text, sizeof text, "kernel at %p (%s+0x%zx), %s", kernel, info.dli_fname ? info.dli_fname : "?",
                      static_cast<std::size_t>(static_cast<const char *>(kernel) -
                                               static_cast<const char *>(info.dli_fbase)),
                      where.c_str());
    }
    std::fprintf(stderr, "gpu_host: %s\n", text);
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        last_report = text;
    }
    race_count.fetch_add(1);
    // As a kernel that faults on a GPU: the launch fails, and so does every later call until a reset.
    set_sticky(cudaErrorLaunchFailure);
}

void set_thread_order(ThreadOrder order, unsigned seed) {
    order_setting.store(static_cast<int>(order));
    seed_setting.store(seed);
}

void set_race_check(bool on) {
    if (on) race_install_handlers();
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        checked_launches.clear();
    }
    race_setting.store(on);
}

void set_default_checks(ThreadOrder order, unsigned seed, bool race_check) {
    default_order.store(static_cast<int>(order));
    default_seed.store(seed);
    default_race.store(race_check);
    reset_checks();
}

void reset_checks() {
    set_thread_order(static_cast<ThreadOrder>(default_order.load()), default_seed.load());
    set_race_check(default_race.load());
}

unsigned long long races_found() { return race_count.load(); }

std::string last_race_report() {
    std::lock_guard<std::mutex> lock(report_mutex);
    return last_report;
}

}  // namespace gpu_host
