#include "core/services/clipboard/clip_connection.h"

#include "core/services/clipboard/clip_seal.h"

#include <fmt/format.h>

#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/runtime_names.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_responder.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::clipboard {

namespace {

constexpr std::string_view kClipConnLog = "qv::svc::clipboard";
constexpr std::size_t kClipFileNameMaxBytes = 255;
constexpr std::size_t kKindLogChars = 32;

std::string short_id(std::string_view id) { return std::string(id.substr(0, 16)); }

// Receives one line within `limit_ms` of the session's clock: nothing when
// the limit passed first.
boost::asio::awaitable<std::optional<Result<wires::ControlMessage>>> recv_within(const ClipPeerHost& host,
                                                                                ports::ControlTransport& line,
                                                                                std::uint64_t limit_ms) {
  const std::uint64_t deadline = host.clock->mono_ms() + limit_ms;
  auto receiving = with_timeout(*host.clock, deadline, line.recv());
  auto got = co_await std::move(receiving);
  if (!got) co_return std::nullopt;
  co_return std::optional<Result<wires::ControlMessage>>(std::move(*got));
}

// The sender's device id as its hello's certificate names it; empty when it
// does not decode (the key exchange then refuses the hello).
std::string hello_device_id(const wires::SessionHello& hello) {
  auto env = identity::decode_cert_envelope(hello.device_cert);
  if (!env) return {};
  auto body = identity::decode_cert_body(env->body);
  if (!body) return {};
  return identity::key_id_hex(body->did);
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
void cut_file_name(std::string& name, std::size_t max) {
  if (name.size() <= max) return;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
}

// An update's body: opened under the connection's key, unpadded, read.
ClipResult<ClipBody> open_update_body(crypto::KeyView key, const wires::ClipboardUpdate& u) {
  auto padded = open_clip_envelope(key, u.nonce, u.sealed, clip_update_aad(u.clip_id, u.origin_device, u.ts_ms));
  if (!padded) return clip_fail(std::move(padded.error()));
  auto inner = unpad_clip_body(*padded);
  if (!inner) return clip_fail(std::move(inner.error()));
  return decode_clip_body(std::string_view(reinterpret_cast<const char*>(inner->data()), inner->size()));
}

// A job of the core's that the connection waits for on a worker: one that
// throws is logged and the connection goes on.
template <class F>
void run_clip_job(F&& job) {
  run_blocking([&] {
    try {
      job();
    } catch (const std::exception& e) {
      log::warn(runtime_names::kLogTarget, runtime_names::kClientCallbackPanicked, {{"error", e.what()}});
    } catch (...) {
      log::warn(runtime_names::kLogTarget, runtime_names::kClientCallbackPanicked, {{"error", "unknown exception"}});
    }
  });
}

struct ClipConnection {
  ClipPeerHost host;
  std::shared_ptr<ports::ControlTransport> line;
  crypto::SecretBytes kex_secret;
  std::string peer;

  // False when the connection ends.
  bool on_update(const wires::ClipboardUpdate& u) {
    if (u.origin_device != peer) {
      log::warn(kClipConnLog, "clipboard frame origin does not match the KEX'd peer — dropping",
                {{"peer", short_id(peer)}, {"origin", short_id(u.origin_device)}});
      return true;
    }
    auto body = open_update_body(kex_secret.key(), u);
    if (!body) {
      // The step that failed, not its detail: a parser's message may quote the clip's text.
      const std::string& detail = body.error().detail;
      log::warn(kClipConnLog, "clipboard frame failed to open",
                {{"peer", short_id(peer)}, {"step", detail.substr(0, detail.find(':'))}});
      return false;
    }
    const std::string kind = body->kind;
    auto clip = clip_record_of(std::move(*body), u.clip_id, u.origin_device, u.ts_ms);
    if (!clip) {
      log::warn(kClipConnLog, "clip of a kind this build does not know — dropping the clip, keeping the connection",
                {{"kind", kind.substr(0, kKindLogChars)}});
      return true;
    }
    if (clip->kind == ClipKind::Files) {
      if (clip->files) {
        for (auto& f : *clip->files) cut_file_name(f.file_name, kClipFileNameMaxBytes);
      }
      if (!is_file_clip_id(clip->clip_id)) {
        log::warn(kClipConnLog, "file clip carries a malformed clip id — dropping", {{"peer", short_id(peer)}});
        return true;
      }
    }
    const auto now = static_cast<std::int64_t>(host.clock->unix_ms());
    run_clip_job([&] { (void)host.service->accept_remote_clip(*clip, now, ""); });
    return true;
  }

  void on_fetch(const wires::ClipboardFetch& f) {
    auto opened = open_empty_clip_request(kex_secret.key(), f.nonce, f.sealed, clip_fetch_aad(f.clip_id, peer), "fetch");
    if (!opened) {
      log::warn(kClipConnLog, "clipboard fetch failed to open — dropping", {{"error", opened.error().message}});
      return;
    }
    if (!host.serve_fetch) {
      log::debug(kClipConnLog, "clipboard fetch with nothing served — dropping", {{"peer", short_id(peer)}});
      return;
    }
    host.serve_fetch(f.clip_id, peer);
  }

  boost::asio::awaitable<void> on_pull(const wires::ClipboardPull& p) {
    auto opened = open_empty_clip_request(kex_secret.key(), p.nonce, p.sealed,
                                          clip_device_aad(crypto::labels::kClipboardPull, peer), "pull");
    if (!opened) {
      log::warn(kClipConnLog, "clipboard pull failed to open — dropping", {{"error", opened.error().message}});
      co_return;
    }
    std::optional<ClipRecord> answer;
    if (!host.service->enabled()) {
      log::debug(kClipConnLog, "answering a pull with nothing — sharing was switched off on this device");
    } else {
      answer = host.service->latest.with([](const std::optional<ClipRecord>& l) { return l; });
    }
    std::string reply;
    (void)encode_pull_reply(answer, reply);
    if (answer && reply.size() > kClipPullReplyMaxBytes) {
      log::debug(kClipConnLog, "the current clip is too large to answer a pull with");
      reply.clear();
      (void)encode_pull_reply(std::nullopt, reply);
    }
    auto sealed = seal_clip_body(kex_secret.key(), crypto::as_bytes(reply),
                                 clip_device_aad(crypto::labels::kClipboardPullReply, peer));
    if (!sealed) {
      log::warn(kClipConnLog, "could not seal a clipboard pull answer", {{"error", sealed.error().message}});
      co_return;
    }
    wires::ControlMessage answer_line = wires::ClipboardPullReply{std::move(sealed->nonce), std::move(sealed->sealed)};
    auto sending = line->send(std::move(answer_line));
    auto sent = co_await std::move(sending);
    if (!sent) log::debug(kClipConnLog, "clipboard pull answer could not be written", {{"error", sent.error().text}});
  }
};

}  // namespace

boost::asio::awaitable<Status> serve_clip_connection(ClipPeerHost host, std::shared_ptr<ports::ControlTransport> line) {
  if (!host.service->enabled()) {
    log::debug(kClipConnLog, "refusing a clipboard connection — sharing is disabled on this device");
    co_return Status{};
  }
  const auto timings = host.service->timings;
  auto first = co_await recv_within(host, *line, timings.hello_silence_ms);
  if (!first) co_return fail(ErrorKind::Transport, "clipboard: no session-hello from peer (silent peer / stalled link)");
  if (!*first) co_return std::unexpected(std::move(first->error()));
  auto* hello = std::get_if<wires::SessionHello>(&**first);
  if (hello == nullptr) {
    co_return fail(ErrorKind::Protocol, fmt::format("clipboard: expected session-hello after clipboard-hello, got {}",
                                                    wires::control_message_type_name(**first)));
  }
  const auto sid = sessions::decode_hex_id16(hello->session_id);
  if (!sid) co_return fail(ErrorKind::Protocol, "clipboard: bad session id");
  const std::string claimed = hello_device_id(*hello);
  if (!claimed.empty() && host.is_revoked && host.is_revoked(claimed)) {
    log::warn(kClipConnLog, "refusing a clipboard connection from a REVOKED same-account device",
              {{"device", short_id(claimed)}});
    co_return Status{};
  }
  auto creds = host.credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  auto credentials = std::make_shared<const nearby::KexCredentials>(std::move(*creds));
  nearby::KexResponderRequest answer{line, credentials, *sid, *hello, nearby::KexTrust{nearby::OwnAccountTrust{}}};
  auto exchange = nearby::same_account_kex_responder(std::move(answer));
  auto outcome = co_await std::move(exchange);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  ClipConnection conn{host, line, std::move(outcome->session_key), identity::key_id_hex(outcome->peer_device_key)};
  if (host.rearm_dial_hint) run_clip_job([&] { host.rearm_dial_hint(conn.peer, line->peer_addr()); });
  for (;;) {
    auto next = co_await recv_within(host, *line, timings.idle_silence_ms);
    if (!next) {
      log::debug(kClipConnLog, "clipboard connection idle — closing");
      break;
    }
    if (!*next) {
      log::debug(kClipConnLog, "clipboard control wire closed", {{"error", next->error().text}});
      break;
    }
    const wires::ControlMessage& m = **next;
    if (const auto* u = std::get_if<wires::ClipboardUpdate>(&m)) {
      if (!conn.on_update(*u)) co_return Status{};
    } else if (const auto* f = std::get_if<wires::ClipboardFetch>(&m)) {
      conn.on_fetch(*f);
    } else if (const auto* p = std::get_if<wires::ClipboardPull>(&m)) {
      co_await conn.on_pull(*p);
    }
  }
  const auto now = static_cast<std::int64_t>(host.clock->unix_ms());
  run_blocking([&] { host.service->expire_pending_clips(now); });
  co_return Status{};
}

boost::asio::awaitable<Result<ClipWire>> open_clip_wire(const ClipPeerHost& host,
                                                        std::shared_ptr<ports::ControlTransport> line,
                                                        std::string target_device) {
  const auto sid = crypto::random_array<16>();
  auto creds = host.credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  auto sending = line->send(wires::ControlMessage{wires::ClipboardHello{}});
  auto hello_sent = co_await std::move(sending);
  if (!hello_sent) co_return std::unexpected(std::move(hello_sent.error()));
  nearby::KexInitiatorRequest req;
  req.wire = line;
  req.credentials = std::make_shared<const nearby::KexCredentials>(std::move(*creds));
  req.session_id = sid;
  req.trust = nearby::KexTrust{nearby::OwnAccountTrust{}};
  req.clock = host.clock;
  auto exchange = nearby::run_same_account_kex_initiator(std::move(req));
  auto outcome = co_await std::move(exchange);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  const std::string answered = identity::key_id_hex(outcome->peer_device_key);
  if (answered != target_device) {
    co_return fail(ErrorKind::VerificationFailed, fmt::format("clipboard: dialed {} but {} answered",
                                                              short_id(target_device), short_id(answered)));
  }
  if (host.is_revoked && host.is_revoked(answered)) {
    co_return fail(ErrorKind::VerificationFailed,
                   fmt::format("clipboard: {} is revoked on this account", short_id(answered)));
  }
  co_return ClipWire{std::move(line), std::move(outcome->session_key), answered};
}

boost::asio::awaitable<Status> push_on_wire(const ClipPeerHost& host, ports::ControlTransport& line,
                                            wires::ControlMessage message) {
  const std::uint64_t deadline = host.clock->mono_ms() + host.service->timings.push_send_ms;
  auto sending = with_timeout(*host.clock, deadline, line.send(std::move(message)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(ErrorKind::Transport, "clipboard: push send timed out");
  co_return std::move(*sent);
}

boost::asio::awaitable<Status> push_clip(const ClipPeerHost& host, ClipWire& wire, const ClipRecord& clip) {
  auto update = seal_clip_update(clip, wire.kex_secret.key());
  if (!update) co_return fail(clip_error_to_qv(update.error()));
  auto pushing = push_on_wire(host, *wire.line, wires::ControlMessage{std::move(*update)});
  co_return co_await std::move(pushing);
}

}  // namespace qv::clipboard
