// The crash hook. A crash is an uncaught exception (or another call of
// std::terminate), a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// or qv::fatal. Each writes the journals' crash entry (the ring, the trace file
// and the error journal's "panic" line, which the next core open reports as
// "previous-run-crashed") and then hands over to what was installed before, so
// the process still ends with the status it would have had.
#pragma once

#include <string>
#include <string_view>

namespace qv::obs {

// Installs the terminate handler and the fatal-signal handlers (on an alternate
// signal stack), once per process; later calls do nothing. Gives the calling
// thread an alternate stack. init_logging calls it.
void install_crash_hook();

// Gives the calling thread an alternate signal stack, so that a stack overflow
// on it still reaches the crash hook. Call at the start of every thread the
// program creates; idempotent; the stack is released when the thread ends.
void install_thread_crash_stack();

// "{payload} @ {location}": the crash entry's message.
std::string crash_message(std::string_view payload, std::string_view location);

// Records one crash from ordinary code (not a signal handler): the ring entry,
// the trace file line and the error journal's "panic" line. Waits only briefly
// for locks the crashing thread may hold.
void record_crash(std::string_view payload, std::string_view location);

}  // namespace qv::obs
