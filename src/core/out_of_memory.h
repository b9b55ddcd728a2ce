// Failed allocations outside the checked ones (the containers, strings and `new` of C++ code): a program installs
// these handlers so that those, too, end through the fatal path with a message and exit status 1, instead of an
// uncaught exception that aborts the process (on a worker thread no caller could catch it at all).
//
// The handlers are process-wide, so the program decides: the quillax command installs them; the library does not
// (an embedding application keeps its own), and there a failed allocation on the caller's thread reaches the
// caller as std::bad_alloc.
#pragma once

// Installs a new-handler that reports through the fatal path, and a terminate handler that does the same for an
// allocation exception nobody caught (std::bad_alloc, or the std::length_error of a container asked for more than
// it can hold) before handing any other uncaught exception to the handler it replaced.
void report_failed_allocations_fatally();
