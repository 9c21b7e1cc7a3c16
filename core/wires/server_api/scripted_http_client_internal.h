// Tests only: an HttpClient that answers every request with one scripted
// reply (or failure) and keeps the requests it was sent.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/http/http_client.h"

namespace qv::wires::testing {

class ScriptedHttpClient final : public platform::HttpClient {
 public:
  void answer(std::expected<platform::HttpResponse, platform::HttpFailure> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<platform::HttpRequest> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  platform::HttpRequest last() const { return sent().back(); }

  // The scripted reply takes this long to arrive: a request whose own time
  // limit is shorter fails as a time-out, as the real client would.
  void reply_after(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }

  std::expected<platform::HttpResponse, platform::HttpFailure> send(const platform::HttpRequest& request) const override {
    std::lock_guard lock(mu_);
    sent_.push_back(request);
    if (request.time_limit && delay_ > *request.time_limit) {
      return std::unexpected(platform::HttpFailure{platform::HttpFailureKind::Request, "Operation timed out (timeout)"});
    }
    // The body cap holds for a scripted body as for one read from a socket.
    if (answer_ && answer_->body.size() > request.body_cap) {
      return std::unexpected(platform::HttpFailure{
          platform::HttpFailureKind::BodyTooLarge,
          "response body exceeds the " + std::to_string(request.body_cap) + " byte cap"});
    }
    return answer_;
  }

 private:
  mutable std::mutex mu_;
  std::expected<platform::HttpResponse, platform::HttpFailure> answer_ = reply(200, "{}");
  mutable std::vector<platform::HttpRequest> sent_;
  std::chrono::milliseconds delay_{0};

 public:
  static platform::HttpResponse reply(std::uint16_t status, std::string body,
                                      std::vector<platform::HttpHeader> headers = {}) {
    platform::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
};

// The value of the request's first header `name`, or "<none>".
inline std::string header_of(const platform::HttpRequest& r, std::string_view name) {
  auto v = platform::find_http_header(r.headers, name);
  return v ? std::string(*v) : std::string("<none>");
}

}  // namespace qv::wires::testing
