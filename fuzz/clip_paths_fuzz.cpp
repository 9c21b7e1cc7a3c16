// A remote file clip's names: each line is both a file's name and its
// relative path. Every path is judged, and the staging names of the files
// are one per file, distinct, and never climb out of the clip's folder.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/clipboard/clip_paths.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::clipboard;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<qv::transfer::FileMeta> files;
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= input.size() && files.size() < 300) {
    const auto end = input.find('\n', start);
    const auto line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    (void)clip_rel_path_parent(line);
    qv::transfer::FileMeta m;
    m.file_name = std::string(line);
    m.file_id.fill(static_cast<std::uint8_t>(files.size()));
    files.push_back(std::move(m));
    paths.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const auto& rel : {std::optional<std::vector<std::string>>{}, std::optional(paths)}) {
    const auto names = clip_staging_names(files, rel);
    QV_FUZZ_CHECK(names.size() == files.size());
    QV_FUZZ_CHECK(std::set<std::string>(names.begin(), names.end()).size() == names.size());
    for (const auto& n : names) {
      QV_FUZZ_CHECK(n.find('\\') == std::string::npos && n.find('\0') == std::string::npos);
      std::size_t from = 0;
      for (;;) {
        const auto slash = n.find('/', from);
        const auto part = std::string_view(n).substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        QV_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        if (slash == std::string::npos) break;
        from = slash + 1;
      }
    }
  }
  return 0;
}
