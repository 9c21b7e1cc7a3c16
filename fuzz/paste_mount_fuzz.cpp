// A file clip's announced paths as the paste mount turns them into items:
// one path a line, its size after a tab.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "desktop/clipboard/paste_mount.h"
#include "fuzz/fuzz_check.h"

// Splits the input into at most 512 announced files, mounts them, and checks each returned item's
// id, name and parent against what earlier items left in seen and names. The same mount then takes
// the list again under another clip name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<qv::desktop::clipboard::AnnouncedFile> files;
  for (std::size_t at = 0; at < in.size() && files.size() < 512;) {
    const auto nl = in.find('\n', at);
    const std::string line = in.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    const auto tab = line.find('\t');
    // The size is the length from the tab to the line's end, tab included: "a", tab, "12" gives 3,
    // and a line without a tab gives 0.
    files.push_back({line.substr(0, tab), tab == std::string::npos ? 0 : line.size() - tab});
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  qv::desktop::clipboard::PasteMount mount;
  const auto items = mount.update_paste_mount("clip", files);
  std::set<std::string> seen;
  std::map<std::string, std::set<std::string>> names;  // per parent, lower-cased
  std::string generation;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (i == 0) generation = it.id.substr(0, it.id.rfind('-'));
    QV_FUZZ_CHECK(it.id == generation + "-" + std::to_string(i));
    QV_FUZZ_CHECK(qv::desktop::clipboard::is_safe_name(it.name));
    // An item enters seen only at the end of its round, so a parent must come before its children.
    QV_FUZZ_CHECK(it.parent_id.empty() || seen.contains(it.parent_id));
    std::string lower = it.name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    QV_FUZZ_CHECK(names[it.parent_id].insert(lower).second);
    QV_FUZZ_CHECK(it.is_folder == it.path_key.empty());
    seen.insert(it.id);
  }
  // The same layout again keeps every id.
  QV_FUZZ_CHECK(mount.update_paste_mount("clip-2", files) == items);
  return 0;
}
