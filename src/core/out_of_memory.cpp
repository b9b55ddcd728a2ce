// The fatal path for allocations that are not the checked ones: a new-handler and a terminate handler.
#include "core/out_of_memory.h"

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>

#include "core/fatal.h"

namespace {

std::terminate_handler previous_terminate = nullptr;

// Nothing here allocates: the memory is gone.
[[noreturn]] void out_of_memory() {
    errno = ENOMEM;
    QX_FATAL("Allocation error - possibly out of CPU RAM");
}

[[noreturn]] void on_terminate() {
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc &) {
            out_of_memory();
        } catch (const std::length_error &) {
            out_of_memory();
        } catch (...) {
        }
    }
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

void report_failed_allocations_fatally() {
    std::set_new_handler(out_of_memory);
    std::terminate_handler replaced = std::set_terminate(on_terminate);
    if (replaced != on_terminate) previous_terminate = replaced;
}
