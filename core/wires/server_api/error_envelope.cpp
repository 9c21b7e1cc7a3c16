#include "core/wires/server_api/error_envelope.h"

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/domain/utf8.h"
#include "core/obs/text_clip.h"

namespace qv::wires {
namespace {

struct Envelope {
  bool has_detail = false;
  std::string detail_code;
  std::string detail_msg;
  std::string code;
  std::string message;
  std::string error_code;
};

// A text member: absent is empty; any other type fails the read.
bool read_text(const nlohmann::json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Envelope> read_envelope(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& obj = *parsed;
  Envelope env;
  if (auto it = obj.find("error"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto code = it->find("code");
    auto msg = it->find("msg");
    if (code == it->end() || msg == it->end() || !code->is_string() || !msg->is_string()) return std::nullopt;
    env.has_detail = true;
    env.detail_code = code->get<std::string>();
    env.detail_msg = msg->get<std::string>();
  }
  if (!read_text(obj, "code", env.code) || !read_text(obj, "message", env.message) ||
      !read_text(obj, "error_code", env.error_code)) {
    return std::nullopt;
  }
  return env;
}

CatalogueHint hint_for(std::string_view error_code, std::string_view code) {
  if (error_code.size() != 6 || !error_code.starts_with("E-")) return {};
  const ErrorCodeMatch m = parse_error_code_hex(error_code.substr(2));
  if (!m.is_server || !server_error_has_code(code, m.code)) return {};
  return {true, m.code};
}

}  // namespace

std::string clip_server_message(std::string_view text) {
  const std::string_view first = text.substr(0, text.find('\n'));
  std::string out;
  push_truncated_chars(out, first, kServerMessageMaxChars);
  return out;
}

ServerApiError error_from_response(std::uint16_t status, std::optional<std::uint32_t> retry_after,
                                   std::string_view body) {
  const auto env = read_envelope(body);
  if (env && env->has_detail) {
    return map_server_error_code(status, env->detail_code, clip_server_message(env->detail_msg), retry_after,
                                 hint_for(env->error_code, env->detail_code));
  }
  if (env && !env->code.empty()) {
    return map_server_error_code(status, env->code, clip_server_message(env->message), retry_after,
                                 hint_for(env->error_code, env->code));
  }
  return ServerApiError::server(status, "", clip_server_message(to_valid_utf8(body)), {});
}

}  // namespace qv::wires
