// storage_usage's walk over a download folder of 100,000 small files in 100
// folders (ms), beside the bare walk it must stay close to: a recursive
// directory iterator with one lstat per entry, summing the same sizes.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/commands/storage_usage.h"

namespace qv::bench_storage_usage {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// Made once per process, removed at exit.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path p = fs::path(QV_BENCH_TMP) / ("storage-usage-" + std::to_string(::getpid()));
    for (int d = 0; d < kFolders; ++d) {
      const fs::path dir = p / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << f;
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(QV_BENCH_TMP) / ("storage-usage-" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  return root;
}

void BM_StorageUsageWalk100kFiles(benchmark::State& state) {
  const fs::path& root = tree();
  desktop::DiskCount got;
  for (auto _ : state) benchmark::DoNotOptimize(got = desktop::walk_dir_sizes(root, std::nullopt));
  if (got.files < static_cast<std::uint64_t>(kFolders) * kFilesPerFolder) state.SkipWithError("the walk missed files");
}
BENCHMARK(BM_StorageUsageWalk100kFiles)->Unit(benchmark::kMillisecond);

void BM_BareDirectoryWalk100kFiles(benchmark::State& state) {
  const fs::path& root = tree();
  for (auto _ : state) {
    std::uint64_t bytes = 0, files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        bytes += static_cast<std::uint64_t>(st.st_size);
        ++files;
      }
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_BareDirectoryWalk100kFiles)->Unit(benchmark::kMillisecond);

}  // namespace qv::bench_storage_usage
