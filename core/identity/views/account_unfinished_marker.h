// The account_unfinished marker: a file in the data folder that remembers an
// account whose creation (or handle verification) has not finished. Its text
// is the account id, optionally followed by a line feed and the e-mail address
// being verified. Blocks on disk I/O.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/identity/identity_names.h"

namespace qv::identity {

using names::kAccountUnfinishedFile;

struct UnfinishedMarker {
  enum class Kind { None, WithoutAddress, WithAddress };
  Kind kind = Kind::None;
  std::string address;  // only for WithAddress

  friend bool operator==(const UnfinishedMarker&, const UnfinishedMarker&) = default;
};

// What the marker in `data_dir` says about `account_id`. A missing or
// unreadable file, or one about another account (including a longer id that
// starts with this one), is None. The id alone, or followed by a bare line
// feed or an address that is not UTF-8, is WithoutAddress.
UnfinishedMarker read_account_unfinished_marker(const std::filesystem::path& data_dir, std::string_view account_id);

}  // namespace qv::identity
