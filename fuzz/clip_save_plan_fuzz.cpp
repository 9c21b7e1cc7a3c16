// A remote file clip's announced paths, one a line, planned for writing into a
// folder: every planned file lies inside its item, no component climbs or
// names a drive, and no two planned files of an item nest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clipboard/clip_save_plan.h"
#include "fuzz/fuzz_check.h"

namespace {

bool safe_part(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::desktop::clipboard;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<AnnouncedFile> files;
  std::size_t start = 0;
  while (start <= input.size() && files.size() < 300) {
    const auto end = input.find('\n', start);
    files.push_back({std::string(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)), 1});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t planned = 0;
  for (const auto& item : plan_clip_save(files)) {
    QV_FUZZ_CHECK(safe_part(item.name) && !item.files.empty());
    for (const auto& f : item.files) {
      ++planned;
      // The item keeps the case of the first path that named it.
      QV_FUZZ_CHECK(f.sub_path.empty() ? f.clip_path.size() == item.name.size()
                                       : f.clip_path.ends_with("/" + f.sub_path));
      QV_FUZZ_CHECK(item.is_folder != f.sub_path.empty());
      std::size_t from = 0;
      for (;;) {
        const auto slash = f.sub_path.find('/', from);
        if (f.sub_path.empty()) break;
        QV_FUZZ_CHECK(safe_part(std::string_view(f.sub_path).substr(from, slash == std::string::npos ? std::string::npos : slash - from)));
        if (slash == std::string::npos) break;
        from = slash + 1;
      }
      for (const auto& g : item.files) {
        if (&g == &f) continue;
        QV_FUZZ_CHECK(!g.sub_path.starts_with(f.sub_path + "/") && g.clip_path != f.clip_path);
      }
    }
  }
  QV_FUZZ_CHECK(planned <= files.size());
  return 0;
}
