// The unfinished-account mark is read from the data folder. Beyond not
// crashing: a mark reads as this account's only when it begins with the id
// and a line feed (or is the id alone), and an address it gives is the rest.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/identity/views/account_views.h"
#include "fuzz/fuzz_check.h"
#include "testing/temp_dir.h"

namespace {

const std::filesystem::path& mark_dir() {
  // A folder of this process's own, removed when the run ends.
  static const qv::testing::TempDir dir;
  return dir.path();
}

constexpr std::string_view kAccount = "6f1ed002ab5595859014ebf0951522d9f3bfa8bfc5e06e4ee5c3b3a7e9f4b1a2";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::identity::UnfinishedMarker;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(mark_dir() / "account_unfinished", std::ios::binary | std::ios::trunc) << text;
  const auto mark = qv::identity::read_account_unfinished_marker(mark_dir(), kAccount);
  const bool ours = text == kAccount || text.starts_with(std::string(kAccount) + "\n");
  QV_FUZZ_CHECK((mark.kind != UnfinishedMarker::Kind::None) == ours);
  if (mark.kind == UnfinishedMarker::Kind::WithAddress) {
    QV_FUZZ_CHECK(!mark.address.empty());
    QV_FUZZ_CHECK(text.substr(kAccount.size() + 1) == mark.address);
  }
  return 0;
}
