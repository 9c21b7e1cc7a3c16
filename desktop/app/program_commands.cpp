#include "desktop/app/program_commands.h"

#include <nlohmann/json.hpp>

#include "desktop/app/app_context.h"
#include "desktop/app/deep_link.h"

namespace qv::desktop {
namespace {

std::string not_found_json(std::string_view command) {
  return nlohmann::json{{"code", "Internal"}, {"message", "command " + std::string(command) + " not found"}, {"errorCode", nullptr}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The commands the shell answers until the dispatcher joins.
class InterimCommands final : public ShellProgramCommands {
 public:
  void attach(Shell&) override {}
  void invoke(std::string_view, std::string_view command, const std::string&, Responder respond) override {
    if (command == "core_version") {
      respond({true, nlohmann::json(std::string(kVersion)).dump()});
    } else if (command == "take_deep_link") {
      auto code = take_deep_link();
      respond({true, code ? nlohmann::json(*code).dump() : "null"});
    } else {
      respond({false, not_found_json(command)});
    }
  }
};

}  // namespace

std::unique_ptr<ShellProgramCommands> make_program_commands() { return std::make_unique<InterimCommands>(); }

}  // namespace qv::desktop
