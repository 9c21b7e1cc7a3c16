// A LIST reply as the FUSE program decodes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/clipboard/fpipc/fp_server_wire.h"
#include "fileprovider/fp_proto.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  auto list = qv::fileprovider::QVProto::readList(qv::fileprovider::buffer_source(in, pos));
  QV_FUZZ_CHECK(pos <= size);
  if (!list) return 0;
  // What decodes is what the server's writer makes of it (isDir read as 0 or 1).
  std::vector<qv::desktop::fpipc::FpListEntry> entries;
  for (const auto& e : *list) entries.push_back({e.id, e.parent, e.name, e.size, e.isDir});
  const std::string again = qv::desktop::fpipc::fp_list_reply(entries);
  QV_FUZZ_CHECK(again.size() == pos);
  std::size_t pos2 = 0;
  auto twice = qv::fileprovider::QVProto::readList(qv::fileprovider::buffer_source(again, pos2));
  QV_FUZZ_CHECK(twice && *twice == *list);
  return 0;
}
