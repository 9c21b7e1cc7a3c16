// Names and texts the runtime fixes once: the minimum-stack variable, the names
// of the threads it starts, and the texts of its programming-error and
// listener-failure reports.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::runtime_names {

// Environment variable: the stack size, in decimal bytes, of the plain threads
// the core and the shell start.
inline constexpr std::string_view kMinStackEnv = "QV_MIN_STACK";
// The stack size when the variable is unset or not a plain decimal number.
inline constexpr std::size_t kDefaultStackBytes = 2 * 1024 * 1024;

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t kThreadNameMax = 15;

inline constexpr std::string_view kWorkerThread = "qv-rt-worker";      // the two workers
inline constexpr std::string_view kBlockingThread = "qv-rt-blocking";  // blocking pool
inline constexpr std::string_view kReliefThread = "qv-rt-relief";      // stands in for a blocked worker
inline constexpr std::string_view kReliefWatchThread = "qv-rt-watch";  // calls a relief in for a long block
inline constexpr std::string_view kReaperThread = "qv-rt-reaper";      // ends a runtime dropped from inside

inline constexpr int kWorkerThreads = 2;

inline constexpr std::string_view kLogTarget = "qv::svc::runtime";
inline constexpr std::string_view kClientCallbackPanicked = "a client callback panicked";
inline constexpr std::string_view kTaskFailed = "a task ended with an exception";

inline constexpr std::string_view kUsedAfterDrop = "SafeRuntime used after drop";
inline constexpr std::string_view kBlockOnWorker =
    "block_on called on a runtime worker; wrap the call in run_blocking";

}  // namespace qv::runtime_names
