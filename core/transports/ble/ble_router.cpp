// The router half of the BLE link: writing lines as frames, reassembling
// inbound frames into lines, and what happens to each finished line.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/ble_link_transport.h"
#include "core/wires/control/control_codec.h"

namespace qv::ble {
namespace {

// The parts of an "mtu-adv" that count: a 16-bit rxMtu, a nonce only when it
// decodes to exactly 16 bytes, a compat only when it fits 32 bits unsigned.
struct MtuAdvert {
  std::uint16_t rx_mtu = 0;
  std::optional<std::array<std::uint8_t, 16>> nonce;
  std::optional<std::uint32_t> compat;
};

// Empty means "not an advert", and handle_line goes on testing the line. A missing or bad rxMtu
// rejects the whole advert, while a bad nonce or compat only leaves its own field empty.
std::optional<MtuAdvert> read_mtu_adv(std::string_view line) {
  // A cheap text test spares most lines the JSON parse. It also passes lines that merely mention
  // the word, so the type field decides below.
  if (line.find("mtu-adv") == std::string_view::npos) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and fails the next test.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || type->get_ref<const std::string&>() != "mtu-adv") return std::nullopt;
  auto rx = j.find("rxMtu");
  // The range is checked on 64 bits before narrowing: 65535 passes, while 65537 is refused instead
  // of turning into 1.
  if (rx == j.end() || !rx->is_number_unsigned() || rx->get<std::uint64_t>() > 0xFFFF) return std::nullopt;
  MtuAdvert adv;
  adv.rx_mtu = static_cast<std::uint16_t>(rx->get<std::uint64_t>());
  if (auto n = j.find("linkNonce"); n != j.end() && n->is_string())
    adv.nonce = crypto::hex_decode_array<16>(n->get_ref<const std::string&>());
  if (auto c = j.find("compat"); c != j.end() && c->is_number_unsigned() && c->get<std::uint64_t>() <= 0xFFFFFFFFull)
    adv.compat = static_cast<std::uint32_t>(c->get<std::uint64_t>());
  return adv;
}

// When no budget can be derived the former one stays. The budget cell is shared with the conn's
// raw connection, so a new value reaches writers that already hold it. Nonce and compat are
// replaced even by empty values.
void apply_advert(BleConn& conn, const MtuAdvert& adv) {
  if (auto budget = wires::mtu_adv_frame_budget(conn.local_mtu, adv.rx_mtu)) conn.budget->set(*budget);
  conn.peer_rx_mtu = adv.rx_mtu;
  conn.link_nonce = adv.nonce;
  conn.compat_tag = adv.compat ? CompatTag::WithCompat : CompatTag::NoCompat;
  conn.compat = adv.compat.value_or(0);
}

}  // namespace

// Sends one line as frames while holding the conn's write turn, so the frames of two lines never
// interleave on it. A raw connection stays usable only while its gen is the one in the conn table.
Status BleLink::write_line(ports::BleRawConnection& raw, std::string_view line) {
  const std::uint16_t msg_id = raw.take_msg_id();
  const std::size_t budget = raw.budget();
  std::lock_guard turn(raw.turn().mu);
  // Looked up inside the turn, so a writer that waited for it is judged by the state after the
  // wait. A raw connection of gen 5 is refused once the conn is at gen 6, or gone.
  std::optional<std::uint64_t> live = conns_.with([&](const auto& m) -> std::optional<std::uint64_t> {
    auto it = m.find(raw.conn_id());
    if (it == m.end()) return std::nullopt;
    return it->second.gen;
  });
  if (!live || *live != raw.gen()) {
    const std::string now = live ? fmt::format("gen {}", *live) : std::string("closed");
    log::warn(kLinkLog, "refusing a write from a write turn this conn no longer has",
              {{"conn", cut(raw.conn_id(), 16)}, {"gen", raw.gen()}, {"live", now}, {"bytes", line.size()}});
    return fail(ErrorKind::Transport,
                fmt::format("ble write refused: opened on write turn gen {}, this conn is now {}", raw.gen(), now));
  }
  log::debug(kLinkLog, "write turn taken for a raw line",
             {{"conn", cut(raw.conn_id(), 16)}, {"gen", raw.gen()}, {"msg_id", msg_id}, {"bytes", line.size()},
              {"ty", wires::ble_line_type_tag(line)}});
  wires::BleFrameSplitter frames(msg_id, budget,
                                 crypto::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  // The first frame that fails ends the line; frames sent before it are not taken back.
  while (auto frame = frames.next()) {
    if (Status sent = raw.radio()->send(raw.conn_id(), ports::BleBytes(frame->begin(), frame->end())); !sent)
      return sent;
  }
  return {};
}

// Best effort: an unknown conn, a message that does not encode and a failed write all pass
// silently.
void BleLink::send_control_on_conn(std::string_view conn_id, const wires::ControlMessage& msg) {
  auto raw = ble_raw_conn_for(conn_id);
  if (!raw) return;
  auto line = wires::encode_control_line(msg);
  if (!line) return;
  (void)write_line(*raw, *line);
}

Status BleLink::route_frame(std::string_view conn_id, crypto::ByteView frame) {
  // Set by handle_line under the locks and acted on afterwards, because the follow-ups enter
  // conns_ themselves: write_line, for one, looks up the gen there.
  bool ping = false;
  bool reopen = false;
  bool proven_salt = false;
  std::optional<std::uint16_t> reopen_mtu;
  const bool has_radio = radio() != nullptr;
  Status result = ble_lock_.with([&](const auto&) -> Status {
    if (!has_radio) return fail(ErrorKind::Transport, "ble not started (no radio)");
    return conns_.with([&](auto& m) -> Status {
      auto it = m.find(conn_id);
      if (it == m.end()) {
        log::warn(kLinkLog, "inbound frame for a conn the router does not know",
                  {{"conn", cut(conn_id, 16)}, {"bytes", frame.size()}});
        return fail(ErrorKind::Transport, fmt::format("ingest for unknown conn {}", conn_id));
      }
      BleConn& conn = it->second;
      // Stamped for each frame of a known conn, even one that completes no line or is refused.
      conn.last_inbound_ms = deps_.context->clock().mono_ms();
      // The reassembler logs its refusals; each loses only its message.
      auto done = conn.reassembly.push(conn_id, frame);
      if (!done) return fail(done.error());
      // Success with nothing inside: the message still lacks frames.
      if (!*done) return {};
      std::string line = std::move(**done);
      handle_line(conn_id, std::move(line), conn, ping, reopen, proven_salt);
      // Copied out now, as the conn reference must not be used once the lock is released.
      if (reopen) reopen_mtu = conn.peer_rx_mtu;
      return {};
    });
  });
  // Follow-ups run once both locks are released.
  if (ping) send_control_on_conn(conn_id, wires::LinkPong{});
  if (proven_salt && deps_.auth) deps_.auth->on_proven_seal_salt(conn_id);
  if (reopen) {
    struct Row {
      bool found = false;
      bool inbound = false;
      std::string key;
    };
    // Stays not found when there is no role state or no live link has this conn; the advert then
    // has no effect beyond what handle_line applied.
    Row row = role_.with([&](const auto& rs) {
      Row r;
      if (!rs) return r;
      for (const auto& live : rs->collect_live_links())
        if (live.conn_id == conn_id) return Row{true, live.inbound, live.key};
      return r;
    });
    if (row.found && row.inbound) {
      log::warn(kLinkLog, "the peer opened a new link on a conn we still held — ending ours, admitting the new one",
                {{"conn", cut(conn_id, 16)}});
      // Compat and local MTU are read before the teardown below, which may take the entry holding
      // them along.
      const std::optional<std::uint32_t> compat = conn_peer_compat(conn_id);
      const std::uint16_t local_mtu = conns_.with([&](const auto& m) -> std::uint16_t {
        auto it = m.find(conn_id);
        return it == m.end() ? 0 : it->second.local_mtu;
      });
      // The old link goes down completely before the new one comes up under the same conn id and
      // key; the other order would let the teardown hit the new link.
      clear_ble_conn_state(conn_id);
      ble_on_disconnected(conn_id);
      ble_on_connected(conn_id, row.key, false, local_mtu);
      // The advert was applied to the old link's entry, so it is applied again here. This also
      // moves the tag off NoAdvert, so the peer's next advert counts as another reopen. No entry
      // means the conn was not admitted again.
      conns_.with([&](auto& m) {
        if (auto it = m.find(conn_id); it != m.end()) {
          MtuAdvert adv;
          adv.rx_mtu = reopen_mtu.value_or(0);
          adv.compat = compat;
          apply_advert(it->second, adv);
        }
      });
    } else if (row.found) {
      log::info(kLinkLog, "the peer re-advertised on our dialed link — its proof is no longer current",
                {{"peer", cut(row.key, 16)}, {"conn", cut(conn_id, 16)}, {"marked", true}});
      sm::TableOutput out;
      role_.with([&](auto& rs) {
        if (rs) rs->mark_link_proof_stale(row.key, "peer-reopened", now_ms(), out);
      });
    }
  }
  return result;
}

// Takes link-level lines out of the stream and queues the rest for the conn's reader. It runs with
// conns_ held, so it reports work through the flags instead of writing or calling back itself.
void BleLink::handle_line(std::string_view conn_id, std::string line, BleConn& conn, bool& ping, bool& reopen,
                          bool& proven_salt) {
  if (auto adv = read_mtu_adv(line)) {
    // Must be read before apply_advert, which sets the tag: the first advert finds NoAdvert and is
    // no reopen, the second one is.
    const bool second = conn.compat_tag != CompatTag::NoAdvert;
    apply_advert(conn, *adv);
    reopen = second;
    return;
  }
  // Only a filter ahead of the full decode; a line that passes it but is neither ping nor pong
  // falls through to the checks below.
  if (line.find("\"link-p") != std::string::npos) {
    if (auto m = wires::decode_control_line(line)) {
      if (std::holds_alternative<wires::LinkPing>(*m)) {
        ping = true;
        return;
      }
      if (std::holds_alternative<wires::LinkPong>(*m)) return;
    }
  }
  if (auto salt = sessions::parse_seal_salt_peek(line)) {
    // The first salt stays, unless it has no auth and the new one does. Plain then authenticated
    // replaces it and reports proven_salt; authenticated then anything is ignored. The line is
    // consumed either way.
    if (!conn.seal_salt || (!conn.seal_salt->auth && salt->auth)) {
      proven_salt = salt->auth.has_value();
      conn.seal_salt = std::move(*salt);
    }
    return;
  }
  (void)conn_id;
  (void)conn.sender.send(std::move(line));
}

// Adds a conn or refreshes a known one. A known conn keeps its write turn, gen and line channel,
// so its reader and writers carry on; its half-built message is dropped and its budget starts
// over. An over-long id, a missing radio or a full table registers nothing.
void BleLink::register_conn(std::string_view conn_id, std::uint16_t att_mtu) {
  if (conn_id.size() > kMaxConnIdBytes) return;
  auto radio = this->radio();
  ble_lock_.with([&](const auto&) {
    if (!radio) return;
    auto budget = std::make_shared<BudgetCell>(wires::admission_frame_budget(att_mtu));
    struct Fresh {
      bool ok = false;
      std::shared_ptr<WriteTurn> turn;
      std::uint64_t gen = 0;
      std::shared_ptr<LineChannel> lines;
    };
    Fresh fresh = conns_.with([&](auto& m) -> Fresh {
      auto it = m.find(conn_id);
      if (it == m.end()) {
        // The cap applies to new ids only, so a known conn can still refresh when the table is
        // full.
        if (m.size() >= kMaxConns) return {};
        auto ch = std::make_shared<LineChannel>();
        auto [pos, _] = m.try_emplace(std::string(conn_id), ch);
        pos->second.turn = std::make_shared<WriteTurn>();
        pos->second.gen = deps_.context->next_link_gen();
        log::debug(kLinkLog, "this conn's write turn moved to a fresh link",
                   {{"conn", cut(conn_id, 16)}, {"gen", pos->second.gen}});
        it = pos;
      } else {
        it->second.reassembly.reset();
      }
      BleConn& c = it->second;
      c.budget = budget;
      c.local_mtu = att_mtu;
      return {true, c.turn, c.gen, c.lines};
    });
    if (!fresh.ok) return;
    // The last argument keeps the low 16 bits of the product: gen 1 gives 4099, gen 16 gives 65584
    // - 65536 = 48. As the factor is odd, gens less than 65536 apart give different values.
    auto raw = std::make_shared<ports::BleRawConnection>(std::string(conn_id), radio, weak_from_this(), budget,
                                                         fresh.turn, fresh.gen, fresh.lines,
                                                         static_cast<std::uint16_t>(fresh.gen * 4099));
    raw_conns_.with([&](auto& m) { m.insert_or_assign(std::string(conn_id), std::move(raw)); });
  });
}

std::shared_ptr<ports::ControlTransport> BleLink::ble_conn_for_handle(std::string_view conn_id) {
  auto raw = ble_raw_conn_for(conn_id);
  if (!raw) return nullptr;
  return make_plain_ble_wire(std::move(raw));
}

}  // namespace qv::ble

namespace qv::ports {

// The reader lock is held across the wait, so a second caller starts reading only after the first
// has its line or its end.
boost::asio::awaitable<std::optional<std::string>> BleRawConnection::recv_line() {
  auto guard = co_await reader_.lock();
  co_return co_await lines_->recv();
}

// A momentary answer: a lock won by the probe is released at once, so another reader may take it
// right after.
bool BleRawConnection::reader_busy() { return !reader_.try_lock().has_value(); }

}  // namespace qv::ports
