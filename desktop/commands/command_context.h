// What every command handler uses: the call's context, the argument readers,
// the current-core lookup, the answer forms and the table handlers register
// in. Handlers live in one file per command family and install themselves
// through an install_*_commands function listed in command_table.cpp.
//
// A synchronous handler runs on the framework's delivery thread and answers
// before dispatch_command returns. An asynchronous handler's `prepare` runs as
// a task on the shell's async runtime: it reads the arguments and takes the
// core, and returns the blocking work, which then runs on its own offload
// thread ("qv-desktop-offload"). `in_task` handlers run their whole work in
// the task. A `sync_or_offload` handler runs as a synchronous one and either
// answers or hands back blocking work for an offload thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/command_error.h"
#include "core/domain/error.h"
#include "desktop/commands/command_names.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop {

class DesktopShell;

// A rejection as handed to the resolver: a CommandError object, or the
// framework's plain text as a JSON string.
struct Rejection {
  std::string json;

  static Rejection text(std::string_view plain);
  static Rejection error(const CommandError& e);
  static Rejection qv(QvError e) { return error(command_error_from_qv_error(std::move(e))); }
  // An error of the given kind with its text, as error_with_kind builds it.
  static Rejection of(ErrorKind kind, std::string text);
};

template <class T>
using ArgResult = std::expected<T, Rejection>;

// A command's answer: the result's JSON text, or its rejection.
using Answer = std::expected<std::string, Rejection>;

struct CommandContext {
  DesktopShell& shell;
  CommandId id;
  const nlohmann::json& args;  // always an object (empty when none was sent)

  std::string_view name() const { return command_name(id); }
};

// Argument readers. Each refuses with the framework's plain text
// "invalid args `{key}` for command `{name}`: {reason}", the reason being
// "command {name} missing required key {key}" for an absent key, or the JSON
// reader's text for a value of another type.
ArgResult<std::string> arg_string(const CommandContext& c, std::string_view key);
// Absent or null: nothing.
ArgResult<std::optional<std::string>> arg_opt_string(const CommandContext& c, std::string_view key);
ArgResult<bool> arg_bool(const CommandContext& c, std::string_view key);
// An integer 0..4294967295 written without fraction or exponent.
ArgResult<std::uint32_t> u32_arg(const CommandContext& c, std::string_view key);
// Absent or null: nothing; otherwise as u32_arg.
ArgResult<std::optional<std::uint32_t>> arg_opt_u32(const CommandContext& c, std::string_view key);
ArgResult<std::vector<std::string>> arg_string_list(const CommandContext& c, std::string_view key);

// The core handle, cloned under "session lock" only; kind 11 "core not
// initialised (call new_core first)" before the first successful new_core.
ArgResult<std::shared_ptr<session::CoreSession>> current_core(DesktopShell& shell);

// A CommandError the shell raises itself (errorCode absent).
CommandError error_with_kind(ErrorKind kind, std::string text);

// Answer forms (compact JSON text).
Answer respond_unit();
Answer respond_string(std::string_view s);
Answer respond_opt_string(const std::optional<std::string>& s);
Answer respond_bool(bool b);
Answer respond_opt_u32(std::optional<std::uint32_t> n);
// null for success, else the error as its CommandError.
Answer respond_status(const Status& s);

using SyncHandler = Answer (*)(CommandContext& c);
using OffloadWork = std::move_only_function<Answer()>;
using AsyncPrepare = std::expected<OffloadWork, Rejection> (*)(CommandContext& c);
// An answer at hand, or the blocking work that makes it.
using ReadyOrOffload = std::expected<std::variant<std::string, OffloadWork>, Rejection>;
using QuickPrepare = ReadyOrOffload (*)(CommandContext& c);

enum class CommandMode : std::uint8_t { Unavailable, Sync, Async, InTask, SyncOrOffload };

struct CommandRow {
  CommandMode mode = CommandMode::Unavailable;
  SyncHandler sync = nullptr;      // Sync and InTask
  AsyncPrepare prepare = nullptr;  // Async
  QuickPrepare quick = nullptr;    // SyncOrOffload
};

class CommandTable {
 public:
  void sync(CommandId id, SyncHandler h);
  void async(CommandId id, AsyncPrepare p);
  // The whole work runs in the task on the async runtime.
  void in_task(CommandId id, SyncHandler h);
  // `p` runs as a synchronous handler (it must not block): an answer at
  // hand is given at once; work it returns runs on an offload thread.
  void sync_or_offload(CommandId id, QuickPrepare p);
  const CommandRow& row(CommandId id) const { return rows_[static_cast<std::size_t>(id)]; }

 private:
  std::array<CommandRow, kCommandCount> rows_{};
};

// The table with every installed handler; built once, thread-safe.
const CommandTable& command_table();

}  // namespace qv::desktop
