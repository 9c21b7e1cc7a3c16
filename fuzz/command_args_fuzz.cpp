// The arguments of a front-end call: the text is parsed as the call's JSON
// object and every argument reader runs on it, as the command handlers do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_context.h"
#include "desktop/commands/desktop_shell.h"

namespace {

class NoWindows final : public qv::desktop::AppHandle {
 public:
  bool has_window(std::string_view) override { return false; }
  void request_window(std::string_view, qv::desktop::WindowRequest) override {}
  qv::Status deliver_to_views(std::string_view, std::string_view) override { return {}; }
  qv::Status deliver_in_process(std::string_view, std::string_view) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qv::desktop::DesktopShell shell(std::make_shared<NoWindows>());
  const auto args = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!args.is_object()) return 0;
  qv::desktop::CommandContext c{shell, qv::desktop::CommandId::set_auto_lock_minutes, args};
  for (const char* key : {"k", "on", "minutes", "downloadDir", "deviceId", "name", "paths"}) {
    (void)qv::desktop::arg_string(c, key);
    (void)qv::desktop::arg_opt_string(c, key);
    (void)qv::desktop::arg_bool(c, key);
    (void)qv::desktop::u32_arg(c, key);
    (void)qv::desktop::arg_opt_u32(c, key);
    (void)qv::desktop::arg_string_list(c, key);
  }
  return 0;
}
