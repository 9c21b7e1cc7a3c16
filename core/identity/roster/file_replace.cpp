/*
 * Hands the bytes to the atomic writer and turns a failed step into an Io error worded for the
 * calling store.
 */
#include "core/identity/roster/file_replace_internal.h"

#include <fmt/format.h>

#include "core/platform/posix/write_atomic.h"

namespace qv::identity::detail {

Status replace_store_file(const std::filesystem::path& target, crypto::ByteView bytes, const FileReplaceTexts& texts) {
  auto written = platform::write_atomic(target, bytes);
  if (written) return {};
  const auto& e = written.error();
  // Every step other than the rename shares the write text.
  const std::string_view what = e.step == platform::WriteStep::Rename ? texts.rename : texts.write;
  return fail(ErrorKind::Io, fmt::format("{}: {}", what, e.text()));
}

}  // namespace qv::identity::detail
