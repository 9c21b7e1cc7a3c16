#include "desktop/app/instance_message.h"

#include <nlohmann/json.hpp>

namespace qv::desktop {

std::string encode_forwarded_launch(const ForwardedLaunch& launch) {
  nlohmann::json doc{{"args", launch.args}, {"cwd", launch.cwd}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ForwardedLaunch> decode_forwarded_launch(std::string_view bytes) {
  if (bytes.size() > kMaxInstanceMessage) return fail(ErrorKind::Protocol, "instance message: too large");
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail(ErrorKind::Protocol, "instance message: not a JSON object");
  ForwardedLaunch out;
  auto args = doc.find("args");
  if (args == doc.end() || !args->is_array()) return fail(ErrorKind::Protocol, "instance message: args is not an array");
  for (const auto& a : *args) {
    if (!a.is_string()) return fail(ErrorKind::Protocol, "instance message: an argument is not a string");
    out.args.push_back(a.get<std::string>());
  }
  if (auto cwd = doc.find("cwd"); cwd != doc.end()) {
    if (!cwd->is_string()) return fail(ErrorKind::Protocol, "instance message: cwd is not a string");
    out.cwd = cwd->get<std::string>();
  }
  return out;
}

}  // namespace qv::desktop
