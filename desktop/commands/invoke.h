// One front-end call as the application framework hands it to the shell, and
// the resolver through which it is answered exactly once.
//
// Both host programs build these: the desktop program from a web view's
// script message, the headless command host from a JSON line.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {
struct CommandError;
}

namespace qv::desktop {

// Answers one call. Thread-safe: any thread may answer, and the first answer
// wins; a later one is logged (target qv::desktop::commands, warn) and dropped.
class Resolver {
 public:
  // Receives the one answer: ok with the result's JSON text, or not ok with
  // the rejection's JSON text (a CommandError object, or a JSON string for
  // the framework's plain rejection texts). Called on the answering thread;
  // must not block for long.
  using Reply = std::move_only_function<void(bool ok, std::string json)>;

  Resolver(std::string command, Reply reply);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // `json` is one complete JSON value. Each returns false (and delivers
  // nothing) when the call was already answered.
  bool resolve(std::string json);
  bool reject(std::string json);
  // A plain rejection text, delivered as a JSON string.
  bool reject_text(std::string_view text);
  // The error's JSON object {"code","message","errorCode"}.
  bool reject_error(const CommandError& error);

  bool answered() const { return answered_.load(std::memory_order_acquire); }
  const std::string& command() const { return command_; }

 private:
  bool deliver(bool ok, std::string json);

  std::string command_;
  Reply reply_;
  std::atomic<bool> answered_{false};
};

struct InvokeMessage {
  std::string command;    // the name as sent, compared as bytes
  std::string args_json;  // a JSON object of camelCase arguments; empty for none
  std::shared_ptr<Resolver> resolver;
};

}  // namespace qv::desktop
