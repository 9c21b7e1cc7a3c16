// The error journal commands: the newest entries, the front end's own
// entries and crash reports, the file's place and the journal level. None
// needs the core; each answers at once.
#include "core/domain/utf8.h"
#include "core/obs/journal/journal_config.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/journal_rows.h"

namespace qv::desktop {
namespace {

Answer error_journal_read_command(CommandContext& c) {
  auto limit = u32_arg(c, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return error_journal_rows_json(obs::journal_file_path(), *limit);
}

Answer error_journal_append_command(CommandContext& c) {
  auto level = arg_string(c, "level");
  if (!level) return std::unexpected(std::move(level.error()));
  auto tag = arg_string(c, "tag");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto message = arg_string(c, "message");
  if (!message) return std::unexpected(std::move(message.error()));
  append_client_journal_entry(*level, *tag, *message);
  return respond_unit();
}

Answer error_journal_path_command(CommandContext&) {
  const auto path = obs::journal_file_path();
  if (!path) return respond_opt_string(std::nullopt);
  return respond_string(to_valid_utf8(path->string()));
}

Answer set_journal_level_command(CommandContext& c) {
  auto level = arg_string(c, "level");
  if (!level) return std::unexpected(std::move(level.error()));
  obs::set_journal_level(*level);  // an unknown name leaves the level as it is
  return respond_unit();
}

Answer journal_level_command(CommandContext&) { return respond_string(obs::journal_level()); }

}  // namespace

void install_journal_commands(CommandTable& t) {
  t.sync(CommandId::error_journal_read, error_journal_read_command);
  t.sync(CommandId::error_journal_append, error_journal_append_command);
  t.sync(CommandId::error_journal_path, error_journal_path_command);
  t.sync(CommandId::set_journal_level, set_journal_level_command);
  t.sync(CommandId::journal_level, journal_level_command);
}

}  // namespace qv::desktop
