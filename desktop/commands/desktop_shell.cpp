#include "desktop/commands/desktop_shell.h"

#include <fmt/format.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_context.h"
#include "desktop/commands/desktop_names.h"
#include "desktop/commands/offload.h"
#include "desktop/commands/shell_executor.h"

namespace qv::desktop {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool usable(const std::optional<std::string>& v) { return v && !v->empty(); }

// The call's arguments as an object: none sent is an empty object; anything
// that is not a JSON object is refused with the framework's plain text.
ArgResult<nlohmann::json> parse_args(std::string_view command, std::string_view text) {
  if (text.empty()) return nlohmann::json::object();
  nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) {
    return std::unexpected(Rejection::text(fmt::format("invalid args for command `{}`: not JSON", command)));
  }
  if (args.is_null()) return nlohmann::json::object();
  if (!args.is_object()) {
    return std::unexpected(Rejection::text(fmt::format("invalid args for command `{}`: expected an object", command)));
  }
  return args;
}

}  // namespace

Status start_detached_thread(std::string_view name, PlainThread::Body body) {
  auto t = PlainThread::try_start(name, std::move(body));
  if (!t) {
    // PlainThread names the thread; the answer carries the system's reason alone.
    std::string text = std::move(t.error().text);
    const std::string head = fmt::format("spawn thread {}: ", name);
    if (text.starts_with(head)) text.erase(0, head.size());
    return fail(ErrorKind::Internal, std::move(text));
  }
  t->detach();
  return {};
}

DataFolderEnv DataFolderEnv::from_process() {
  return DataFolderEnv{env_text("QV_DATA_HOME"), env_text("XDG_DATA_HOME"), env_text("HOME")};
}

std::filesystem::path data_folder_for(const DataFolderEnv& env) {
  if (usable(env.qv_data_home)) return std::filesystem::path(*env.qv_data_home) / names::kBundleId;
  if (usable(env.xdg_data_home)) return std::filesystem::path(*env.xdg_data_home) / names::kBundleId;
  if (usable(env.home)) return std::filesystem::path(*env.home) / ".local/share" / names::kBundleId;
  return std::filesystem::path(names::kFallbackDataFolder);
}

DesktopShell::DesktopShell(std::shared_ptr<AppHandle> app, ShellOptions options)
    : app_(std::move(app)), options_(std::move(options)), executor_(std::make_unique<ShellExecutor>(2)) {}

DesktopShell::~DesktopShell() { executor_.reset(); }

std::string unknown_command_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool dispatch_command(DesktopShell& shell, InvokeMessage message) {
  const auto id = find_command(message.command);
  if (!id) return false;  // dropped unanswered: the framework rejects it
  const CommandRow& row = command_table().row(*id);
  // A command this program has no handler for yet is unknown to the page too,
  // which then switches the feature off; its arguments are not looked at.
  if (row.mode == CommandMode::Unavailable) return false;
  auto resolver = std::move(message.resolver);
  auto args = parse_args(message.command, message.args_json);
  if (!args) {
    resolver->reject(std::move(args.error().json));
    return true;
  }
  switch (row.mode) {
    case CommandMode::Unavailable:  // dropped above
      break;
    case CommandMode::Sync: {
      // A handler's throw is answered here: it must not reach the
      // framework's delivery thread and leave the call unanswered.
      run_command_task(*resolver, [&] {
        CommandContext ctx{shell, *id, *args};
        answer_with(*resolver, row.sync(ctx));
      });
      return true;
    }
    case CommandMode::InTask:
      shell.executor().post([&shell, id = *id, args = std::move(*args), resolver, handler = row.sync] {
        run_command_task(*resolver, [&] {
          CommandContext ctx{shell, id, args};
          answer_with(*resolver, handler(ctx));
        });
      });
      return true;
    case CommandMode::Async:
      shell.executor().post([&shell, id = *id, args = std::move(*args), resolver, prepare = row.prepare] {
        run_command_task(*resolver, [&] {
          CommandContext ctx{shell, id, args};
          auto work = prepare(ctx);
          if (!work) {
            resolver->reject(std::move(work.error().json));
            return;
          }
          offload(shell.options().start_thread, std::move(*work), resolver);
        });
      });
      return true;
    case CommandMode::SyncOrOffload:
      run_command_task(*resolver, [&] {
        CommandContext ctx{shell, *id, *args};
        auto ready = row.quick(ctx);
        if (!ready) {
          resolver->reject(std::move(ready.error().json));
        } else if (auto* answer = std::get_if<std::string>(&*ready)) {
          answer_with(*resolver, std::move(*answer));
        } else {
          offload(shell.options().start_thread, std::move(std::get<OffloadWork>(*ready)), resolver);
        }
      });
      return true;
  }
  return true;
}

}  // namespace qv::desktop
