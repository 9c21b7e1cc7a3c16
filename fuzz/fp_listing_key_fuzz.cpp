// The key of a listing: its ids, one a line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fileprovider/listing.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<qv::fileprovider::QVClipEntry> entries;
  for (std::size_t at = 0; at < in.size();) {
    const auto nl = in.find('\x1f', at);
    entries.push_back({in.substr(at, nl == std::string::npos ? std::string::npos : nl - at), "", "n", 0, false});
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  auto key = qv::fileprovider::qvListingKey(entries);
  if (!key) return 0;
  QV_FUZZ_CHECK(key->second == entries.size());
  QV_FUZZ_CHECK(key->first.find('\n') == std::string::npos);
  // The retired ids of a key are exactly the listing's ids.
  const auto ids = qv::fileprovider::qvRetiredIDs(key->first, static_cast<std::int64_t>(key->second));
  QV_FUZZ_CHECK(ids.size() == entries.size());
  for (std::size_t i = 0; i < ids.size(); ++i) QV_FUZZ_CHECK(ids[i] == entries[i].id);
  return 0;
}
