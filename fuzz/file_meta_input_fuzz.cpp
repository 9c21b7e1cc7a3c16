// The front end's file descriptions and paths: the text is parsed as the
// "files" or "paths" argument and read as FileMetaInput and FilePathEntry
// lists; every description read is converted to the core's form, and one
// that converts is written back and read again to the same file.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "desktop/commands/file_meta_args.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)qv::desktop::read_file_path_list(value);
  auto metas = qv::desktop::read_file_meta_list(value);
  if (!metas) return 0;
  for (const auto& in : *metas) {
    auto meta = qv::desktop::file_meta_to_core(in);
    if (!meta) continue;
    const auto text = qv::desktop::serialize_file_manifest_entry(qv::desktop::file_meta_to_input(*meta));
    auto again = qv::desktop::read_file_meta_list(nlohmann::json::array({nlohmann::json::parse(text)}));
    QV_FUZZ_CHECK(again && again->size() == 1);
    auto back = qv::desktop::file_meta_to_core(again->front());
    QV_FUZZ_CHECK(back && *back == *meta);
  }
  return 0;
}
