/*
 * Reads the whole marker file, matches its start against the account id, and sorts what follows
 * into one of the three kinds.
 */
#include "core/identity/views/account_unfinished_marker.h"

#include "core/domain/utf8.h"
#include "core/identity/files/read_whole_file.h"

namespace qv::identity {

UnfinishedMarker read_account_unfinished_marker(const std::filesystem::path& data_dir, std::string_view account_id) {
  const auto read = read_whole_file(data_dir / kAccountUnfinishedFile);
  if (!read) return {};
  const std::string text(read->begin(), read->end());

  using Kind = UnfinishedMarker::Kind;
  if (!std::string_view(text).starts_with(account_id)) return {};
  // An id alone has to be caught here: the next line would read the string's terminating null, not
  // a line feed, and answer None.
  if (text.size() == account_id.size()) return {Kind::WithoutAddress, {}};
  if (text[account_id.size()] != '\n') return {};
  std::string address = text.substr(account_id.size() + 1);
  if (address.empty() || !is_valid_utf8(address)) return {Kind::WithoutAddress, {}};
  return {Kind::WithAddress, std::move(address)};
}

}  // namespace qv::identity
