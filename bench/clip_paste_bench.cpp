// A staged clip pasted into a folder (the save plan and its writer reading
// the staged file in the stream's chunks) against `cp` of the staged file,
// the reference: read the ratio of the two times of one run. 8 MiB in place
// of a clip of a GiB, so the bench stays small on disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/clipboard/clip_save_plan.h"
#include "testing/patterned_bytes.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kClipBytes = 8 << 20;

struct StagedClip {
  StagedClip() {
    std::ofstream(dir / "staged.bin", std::ios::binary) << testing::patterned_bytes(kClipBytes);
    fd = ::open((dir / "staged.bin").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~StagedClip() { ::close(fd); }
  testing::TempDir dir;
  int fd = -1;
};

void BM_ClipPasteCpReference(benchmark::State& state) {
  StagedClip clip;
  const std::string src = (clip.dir / "staged.bin").string();
  const std::string dst = (clip.dir / "copy.bin").string();
  for (auto _ : state) {
    const char* argv[] = {"cp", src.c_str(), dst.c_str(), nullptr};
    pid_t pid = 0;
    ::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ);
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClipBytes));
}
BENCHMARK(BM_ClipPasteCpReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClipPasteIntoFolder(benchmark::State& state) {
  StagedClip clip;
  fs::create_directories(clip.dir / "into");
  const auto plan = desktop::clipboard::plan_clip_save({{"pasted.bin", kClipBytes}});
  const desktop::clipboard::ClipReader reader = [&](std::string_view, std::uint64_t offset, std::span<std::uint8_t> out)
      -> Result<std::size_t> {
    const ssize_t n = ::pread(clip.fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) return fail(ErrorKind::Io, "pread");
    return static_cast<std::size_t>(n);
  };
  for (auto _ : state) {
    auto r = desktop::clipboard::write_save_plan(clip.dir / "into", plan, reader);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    fs::remove(clip.dir / "into" / "pasted.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClipBytes));
}
BENCHMARK(BM_ClipPasteIntoFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
