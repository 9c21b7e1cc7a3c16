#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/desktop_names.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace {

// How the JSON reader names a value it did not expect.
std::string unexpected_value_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "value";
}

Rejection bad_arg(const CommandContext& c, std::string_view key, std::string_view reason) {
  return Rejection::text(fmt::format("invalid args `{}` for command `{}`: {}", key, c.name(), reason));
}

Rejection wrong_type(const CommandContext& c, std::string_view key, const nlohmann::json& v,
                     std::string_view expected) {
  return bad_arg(c, key, fmt::format("invalid type: {}, expected {}", unexpected_value_text(v), expected));
}

// The member, or a missing-key refusal.
ArgResult<const nlohmann::json*> required(const CommandContext& c, std::string_view key) {
  auto it = c.args.find(key);
  if (it == c.args.end()) return std::unexpected(bad_arg(c, key, fmt::format("command {} missing required key {}", c.name(), key)));
  return &*it;
}

// The member, or nullptr when absent or null.
const nlohmann::json* optional_member(const CommandContext& c, std::string_view key) {
  auto it = c.args.find(key);
  if (it == c.args.end() || it->is_null()) return nullptr;
  return &*it;
}

ArgResult<std::uint32_t> read_u32(const CommandContext& c, std::string_view key, const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
    return std::unexpected(bad_arg(c, key, fmt::format("invalid value: integer `{}`, expected u32", n)));
  }
  if (v.is_number_integer()) {
    return std::unexpected(bad_arg(c, key, fmt::format("invalid value: integer `{}`, expected u32", v.dump())));
  }
  return std::unexpected(wrong_type(c, key, v, "u32"));
}

}  // namespace

Rejection Rejection::text(std::string_view plain) {
  Rejection r;
  append_json_string(r.json, plain);
  return r;
}

Rejection Rejection::error(const CommandError& e) { return Rejection{command_error_object_json(e)}; }

Rejection Rejection::of(ErrorKind kind, std::string text) { return error(error_with_kind(kind, std::move(text))); }

ArgResult<std::string> arg_string(const CommandContext& c, std::string_view key) {
  auto v = required(c, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_string()) return std::unexpected(wrong_type(c, key, **v, "a string"));
  return (*v)->get<std::string>();
}

ArgResult<std::optional<std::string>> arg_opt_string(const CommandContext& c, std::string_view key) {
  const nlohmann::json* v = optional_member(c, key);
  if (v == nullptr) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(c, key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

ArgResult<bool> arg_bool(const CommandContext& c, std::string_view key) {
  auto v = required(c, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_boolean()) return std::unexpected(wrong_type(c, key, **v, "a boolean"));
  return (*v)->get<bool>();
}

ArgResult<std::uint32_t> u32_arg(const CommandContext& c, std::string_view key) {
  auto v = required(c, key);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_u32(c, key, **v);
}

ArgResult<std::optional<std::uint32_t>> arg_opt_u32(const CommandContext& c, std::string_view key) {
  const nlohmann::json* v = optional_member(c, key);
  if (v == nullptr) return std::optional<std::uint32_t>{};
  auto n = read_u32(c, key, *v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint32_t>(*n);
}

ArgResult<std::vector<std::string>> arg_string_list(const CommandContext& c, std::string_view key) {
  auto v = required(c, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_array()) return std::unexpected(wrong_type(c, key, **v, "a sequence"));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& e : **v) {
    if (!e.is_string()) return std::unexpected(wrong_type(c, key, e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

ArgResult<std::shared_ptr<session::CoreSession>> current_core(DesktopShell& shell) {
  auto core = session_handle(shell.state());
  if (!core) return std::unexpected(Rejection::error(error_with_kind(ErrorKind::Internal, std::string(names::kCoreNotInitialised))));
  return core;
}

CommandError error_with_kind(ErrorKind kind, std::string text) {
  return CommandError{std::string(kind_name(kind)), std::move(text), std::nullopt};
}

Answer respond_unit() { return std::string("null"); }

Answer respond_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

Answer respond_opt_string(const std::optional<std::string>& s) { return s ? respond_string(*s) : respond_unit(); }

Answer respond_bool(bool b) { return std::string(b ? "true" : "false"); }

Answer respond_opt_u32(std::optional<std::uint32_t> n) {
  if (!n) return respond_unit();
  return fmt::format("{}", *n);
}

Answer respond_status(const Status& s) {
  if (!s) return std::unexpected(Rejection::qv(s.error()));
  return respond_unit();
}

}  // namespace qv::desktop
