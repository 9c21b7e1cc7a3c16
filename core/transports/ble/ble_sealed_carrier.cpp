// The dispatcher's "sealed" branch: a carrier from the peer is opened under
// the peer's control-seal context, its inner line held to what the key that
// opened it may carry, and served; a session hello's answer goes back sealed
// on the carrier's own lane.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_control_dispatcher.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/ble_session_hello.h"
#include "core/transports/ble/verb_scope.h"
#include "core/wires/control/control_codec.h"

namespace qv::ble {
namespace detail_ble_sealed_carrier {

// What a cert-KEX link key may carry: the offer, receipt and mesh notices.
constexpr std::array<std::string_view, 8> kOfferReceiptMesh = {
    "roster-sync", "profile-sync", "transfer-offer", "transfer-offer-respond",
    "transfer-seen", "link-state", "seed-epoch", "account-rotate"};
// The same-account mesh notices, which only a cert link may carry.
constexpr std::array<std::string_view, 4> kSameAccountMesh = {"roster-sync", "profile-sync", "seed-epoch",
                                                              "account-rotate"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view kind) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

}  // namespace detail_ble_sealed_carrier

using namespace detail_ble_sealed_carrier;

// Runs a carrier through its gates in order: frame decoding, opening, UTF-8, inner decoding, the
// rules for the key's kind, the verb scope, and then the first branch that matches the message. A
// dropped line returns success, so the caller sees no failure. Errors come from invalid UTF-8,
// from a scope refusal and from the hello service.
boost::asio::awaitable<Status> BleControlDispatcher::dispatch_sealed(std::shared_ptr<BleLink> link, LinkHandoff in,
                                                                     std::string peer, bool authed,
                                                                     wires::Sealed carrier) {
  const std::string conn = in.conn_id;
  auto frame = crypto::base64url_decode(carrier.payload.frame);
  if (!frame) {
    log::debug(kWireLog, "dropping a sealed carrier: the frame is not valid base64", {{"conn", cut(conn, 16)}});
    co_return Status{};
  }
  const auto& seal = link->control_seal();
  // Without a seal port the result is NoKey, so both cases share one refusal path. The key is
  // chosen by peer, not by conn: opening proves who sealed the line, not that the conn is
  // authenticated as that peer, which is why branches below check the conn too.
  auto opened = seal ? seal->open_from_peer(peer, crypto::ByteView(*frame))
                     : std::expected<ControlSealPort::Opened, ControlSealPort::OpenRefusal>(
                           std::unexpected(ControlSealPort::OpenRefusal::NoKey));
  if (!opened) {
    if (opened.error() == ControlSealPort::OpenRefusal::NoKey)
      log::debug(kWireLog,
                 "dropping a sealed control line: no key this device holds for the peer opens it "
                 "(unauthenticated/unbridged, or sealed under a key we do not have)",
                 {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    else
      log::debug(kWireLog, "dropping a sealed control line: open failed (replay/reflection/tamper)",
                 {{"conn", cut(conn, 16)}});
    co_return Status{};
  }
  // Only a view: the opened plaintext must stay alive and unchanged while it is in use.
  const std::string_view text(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
  // Returned as a Protocol error, unlike the undecodable line below, which is skipped. For the
  // bytes 61 62 FF the reported offset is 2.
  if (const std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos)
    co_return fail(ErrorKind::Protocol,
                   fmt::format("sealed control line not utf-8: invalid byte at offset {}", bad));
  auto inner = wires::decode_control_line(text);
  if (!inner) {
    log::debug(kWireLog, "skipping an undecodable sealed inner line",
               {{"conn", cut(conn, 16)}, {"error", inner.error().text}});
    co_return Status{};
  }
  const std::string_view kind = wires::control_message_type_name(*inner);
  using Kind = ControlSealPort::KeyKind;
  // Tested on the decoded type before anything else, so no later branch sees another message from
  // this kind of key.
  if (opened->kind == Kind::QuickShare && !std::holds_alternative<wires::QuickShareEnd>(*inner)) {
    log::debug(kWireLog,
               "dropping a sealed control line: the record-free Quick Share lane may carry quick-share-end and "
               "nothing else",
               {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    co_return Status{};
  }
  // Kinds missing from the list, such as a session hello, stop here. The hello branch below
  // therefore need not look at the key's kind, and a new kind meant for cert links has to be added
  // to the list first.
  if (opened->kind == Kind::CertLink && !among(kOfferReceiptMesh, kind)) {
    log::debug(kWireLog,
               "dropping a sealed control line: a cert-KEX link key proves an ACCOUNT identity, not a pairing key, "
               "so it may carry only the offer/receipt and mesh notices",
               {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    co_return Status{};
  }
  // Asked for cert link keys only; lines opened by a pairing key do not depend on the rotation
  // chain here.
  if (opened->kind == Kind::CertLink && link->removed_by_rotation_chain(peer)) {
    log::debug(kWireLog, "dropping a sealed control line from a device our rotation chain removed",
               {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    co_return Status{};
  }
  // The counterpart of the cert link rule: a roster-sync passes under a cert link key and is
  // dropped under a pairing key, though both keys opened their carrier.
  if (opened->kind == Kind::Pairing && among(kSameAccountMesh, kind)) {
    log::debug(kWireLog, "dropping a sealed same-account mesh notice that did not ride a cert link",
               {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    co_return Status{};
  }
  // Comes after the key rules and before any handler, so no branch acts on a verb outside the
  // conn's scope. A refusal goes back to the caller instead of being dropped quietly.
  if (Status scope = check_control_verb_scope(*link, conn, kind); !scope) co_return scope;

  if (auto* hello = std::get_if<wires::SessionHello>(&*inner)) {
    // A carrier can open on a conn that is not authenticated, so the key alone does not start a
    // session.
    if (!authed) {
      log::debug(kWireLog, "dropping a sealed session-hello on a non-authenticated (bridged-only) conn",
                 {{"conn", cut(conn, 16)}});
      co_return Status{};
    }
    log::debug(kWireLog, "sealed session-hello received", {{"conn", cut(conn, 16)}});
    auto service = link->session_hello();
    if (!service) co_return Status{};
    // The answer rides the seal too, on the lane the hello came in on.
    std::weak_ptr<BleLink> weak = link;
    // The reply may run after this call is over, so it owns copies of the peer and lane. It holds
    // the raw connection but only a weak link, and answers with a Transport error once the link is
    // gone.
    auto reply = [weak, raw = in.raw, peer, lane = opened->lane](const wires::ControlMessage& answer) -> Status {
      auto l = weak.lock();
      if (!l || !raw) return fail(ErrorKind::Transport, "ble raw closed");
      const auto& port = l->control_seal();
      auto line = port ? port->seal_reply(peer, lane, answer)
                       : std::expected<std::string, ControlSealPort::Refusal>(
                             std::unexpected(ControlSealPort::Refusal::NoMaterial));
      if (!line) return fail(ErrorKind::Transport, "no control-seal context for the peer to answer under");
      // write_line checks the gen again, so an answer that comes after the conn was replaced is
      // refused rather than sent on the new link.
      return l->write_line(*raw, *line);
    };
    // The hello is moved out and this call's link reference dropped before the wait, so a long
    // exchange does not keep the link alive through it. Nothing after this point may use link.
    wires::SessionHello copy = std::move(*hello);
    link.reset();
    co_return co_await service->on_session_hello(std::move(copy), std::move(reply));
  }
  // Goes by the peer whose key opened the carrier; the conn need not be authenticated.
  if (std::holds_alternative<wires::QuickShareEnd>(*inner)) {
    log::debug(kWireLog, "the peer ended the quick share session (sealed quick-share-end)", {{"peer", cut(peer, 16)}});
    link->receivers().quick_code->on_quick_share_end(peer);
    co_return Status{};
  }
  // With no handler set the line is consumed without a trace.
  if (const auto* ps = std::get_if<wires::PairState>(&*inner)) {
    if (const auto& serve = link->on_pair_state()) serve(conn, peer, ps->payload.payload);
    co_return Status{};
  }
  if (auto* ask = std::get_if<wires::FriendAsk>(&*inner)) {
    // The key must be a pairing key and the conn must still be authenticated as this very peer,
    // since authed was settled before the call. A missing handler ends in the drop below as well.
    if (opened->kind == Kind::Pairing && authed && link->authenticated_conn_matches(conn, peer) &&
        link->on_friend_ask())
      link->on_friend_ask()(conn, peer, std::move(*ask));
    else
      log::debug(kWireLog, "dropping a sealed friend-ask that no pairing key of a proven link opened",
                 {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    co_return Status{};
  }
  if (among(kSameAccountMesh, kind)) {
    if (const auto& hand = link->on_mesh_notice()) {
      // Passed on as a flag rather than used as a gate: the handler also gets notices for which it
      // is false, and must look at it. With no handler, the notice falls through to the final
      // skip.
      const bool cert_link = opened->kind == Kind::CertLink && authed && link->authenticated_conn_matches(conn, peer);
      hand(conn, peer, cert_link, std::move(*inner));
      co_return Status{};
    }
  }
  if (std::holds_alternative<wires::TransferOffer>(*inner) ||
      std::holds_alternative<wires::TransferOfferRespond>(*inner)) {
    // The handlers judge the line by the device and account the link proved.
    const auto& hand = link->on_offer_line();
    // Either kind of key will do, but the conn must be authenticated as the peer, because the
    // account handed on is looked up by conn.
    if (hand && authed && link->authenticated_conn_matches(conn, peer)) {
      hand(conn, peer, opened->kind == Kind::CertLink, link->friend_account_of_conn(conn), std::move(*inner));
    } else {
      log::debug(kWireLog, "dropping a sealed offer line that rode no authenticated link of the device",
                 {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    }
    co_return Status{};
  }
  // The carrier's lane goes along with the enroll line, as it does with a hello's reply.
  if (auto* enroll = std::get_if<wires::LinkEnroll>(&*inner)) {
    // An account invite rides only a link the peer's pairing key seals.
    if (opened->kind == Kind::Pairing && authed && link->authenticated_conn_matches(conn, peer))
      link->receivers().invite->take_link_enroll(conn, peer, opened->lane, std::move(enroll->line));
    else
      log::debug(kWireLog, "dropping a sealed link-enroll that no pairing key of a proven link opened",
                 {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    co_return Status{};
  }
  // Reached by kinds that passed the gates but have no branch here, such as transfer-seen under a
  // cert link key, and by mesh notices without a handler.
  log::debug(kWireLog, "skipping a sealed non-hello first line", {{"conn", cut(conn, 16)}, {"kind", kind}});
  co_return Status{};
}

}  // namespace qv::ble
