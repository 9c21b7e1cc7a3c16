// The bench program's start: the process's text layer is installed before any
// benchmark runs, so every benchmark meets the same log pipeline whatever ran
// before it. Without this the first event of an earlier benchmark installed the
// core's fallback, which writes every own event, debug too, to standard error:
// the captured-event benchmark then measured those writes and a full run left
// tens of megabytes of lines behind.
//
// QV_LOG keeps its meaning; unset, only warnings and errors are written, so the
// report is not interleaved with the info lines of every session a benchmark
// opens. The programs a benchmark starts do not inherit that default.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/obs/log_setup.h"

int main(int argc, char** argv) {
  if (std::getenv("QV_LOG") == nullptr) {
    ::setenv("QV_LOG", "warn", 1);
    qv::obs::init_logging();
    ::unsetenv("QV_LOG");
  } else {
    qv::obs::init_logging();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
