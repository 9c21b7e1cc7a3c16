/*
 * Plays one interrupted transfer between two network namespaces and leaves what it observed in the
 * caller's LanAloneRoad. The steps build on each other: the receiver must be ready before a sender
 * can name it, the first send must have committed bytes before the cut, and the second send starts
 * only after the first has been waited for. Progress is read from the receiver's log, and the cost
 * of a send from differences between carrier counters. A step that fails early returns at once, so
 * the fields of later steps keep their defaults.
 */
#include "testing/qv-peer/lan_alone_road.h"

#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_resume_checks.h"

namespace qv::testing::peer_e2e {
namespace detail_lan_alone_road {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Gives both counters or nothing: if one carrier cannot be read, the caller never sees half a
// reading. The a and b of the result are carriers, both read on host a.
std::optional<CarrierTx> host_a_tx(const NetnsPair& pair) {
  auto a = NetnsPair::tx_bytes(pair.a(), pair.a().ifname);
  auto b = NetnsPair::tx_bytes(pair.a(), pair.a().carrier_b_ifname);
  if (!a || !b) return std::nullopt;
  return CarrierTx{*a, *b};
}

std::uint64_t both(const CarrierTx& t) { return t.a + t.b; }

// What the road's processes wrote, for a step that failed.
std::string logs_of(const fs::path& work, const LanAloneRoad& road) {
  std::string out;
  // A process that was not started yet is a null pointer and is left out, so this can be called
  // from any step after the devices are made.
  for (const auto& [what, p] : {std::pair{"first sender", road.first.get()}, std::pair{"second sender", road.second.get()},
                                std::pair{"receiver", road.rx.get()}}) {
    if (p) out += std::string("\n") + what + ":\n" + p->log().text();
  }
  for (const char* name : {"sender-1.log", "sender-2.log", "receiver.log"}) {
    out += std::string("\n") + name + ":\n" + read_all(work / name);
  }
  return out;
}

}  // namespace detail_lan_alone_road

// Expects a fresh `road`: nothing is reset here, and the last check compares resumed_at with its
// default value. The road owns the namespaces and the processes, so they stay up after the return.
void run_lan_alone_road(const LanAloneRoadOptions& opts, LanAloneRoad& road) {
  using namespace detail_lan_alone_road;
  NetnsPairOptions net;
  net.second_carrier = true;
  net.carrier_b_default_route = true;
  auto pair = NetnsPair::create(net);
  if (!pair) {
    road.skipped = pair.error();
    return;
  }
  road.pair = std::move(*pair);
  const std::string program = opts.program.string();
  const fs::path a = opts.work / "a", b = opts.work / "b", scratch = opts.work / "tmp";
  road.download = opts.work / "downloads";
  road.source = opts.work / "src" / "large.bin";
  fs::create_directories(road.download);
  fs::create_directories(scratch);
  if (auto made = make_two_devices(program, a, b); !made) {
    road.error = made.message();
    return;
  }
  write_pattern(road.source, opts.file_bytes, 38);
  // Comes before any send, so the clean run is slowed as well. At 8000 kbit/s, for example,
  // carrier A passes about 1 MB a second and a 10 MB file takes at least ten seconds, which leaves
  // time for the cut.
  if (opts.carrier_a_kbit) {
    if (auto limited = NetnsPair::limit_egress(road.pair->a(), *opts.carrier_a_kbit); !limited) {
      road.skipped = limited.error();
      return;
    }
  }

  // The receiver's partial files stay in the road's folder.
  road.rx = std::make_unique<PeerProcess>(
      NetnsPair::in_ns(road.pair->b(), {program, "receive", b.string(), "--download", road.download.string()}),
      opts.work / "receiver.log", Env{{"TMPDIR", scratch.string()}});
  // No sender can start before this line arrives, because it carries the device id they pass to
  // --to.
  const auto ready = road.rx->ready();
  if (!ready) {
    road.error = "the receiver did not start" + logs_of(opts.work, road);
    return;
  }
  road.rx_device_id = (*ready)["device_id"].get<std::string>();
  const auto send_of = [&](const fs::path& file) {
    return NetnsPair::in_ns(road.pair->a(), {program, "send", a.string(), "--to", road.rx_device_id,
                                             "--silence-ms", std::to_string(opts.silence_ms), file.string()});
  };

  if (opts.clean_run_first) {
    const fs::path clean = opts.work / "src" / "clean.bin";
    write_pattern(clean, opts.file_bytes, 83);
    const auto before = host_a_tx(*road.pair);
    PeerProcess tx(send_of(clean), opts.work / "sender-0.log");
    const int status = tx.wait_exit(kStepWaitMs * 5);
    const auto after = host_a_tx(*road.pair);
    if (!exited_zero(status) || !before || !after) {
      road.error = "the clean run failed: " + tx.log().text() + read_all(opts.work / "sender-0.log");
      return;
    }
    // The counters run on, so only a difference measures the send: 1,200 bytes on both carriers
    // before and 5,300 after make 4,100.
    road.clean_tx = both(*after) - both(*before);
    std::error_code ec;
    fs::remove(clean, ec);
    // Empties the download folder, so that finals_after_first does not list the clean run's file.
    for (const auto& name : final_names(road.download)) fs::remove(road.download / name, ec);
  }

  const auto before = host_a_tx(*road.pair);
  if (!before) {
    road.error = "host a's carrier counters cannot be read";
    return;
  }
  road.before_first = *before;
  // The clean run's session, if any, came before.
  const std::size_t earlier = road.rx->log().events("incoming_session").size();
  // Started only after `earlier` was counted; otherwise this send's own session could be taken for
  // an old one.
  road.first = std::make_unique<PeerProcess>(send_of(road.source), opts.work / "sender-1.log");
  const auto under_way = [&](const LineLog& l) {
    const auto sessions = l.events("incoming_session");
    // After a clean run with one session `earlier` is 1, so the road waits for a second entry and
    // takes index 1 as the first send's session. Without a clean run it takes index 0.
    if (sessions.size() <= earlier) return false;
    road.first_session = sessions[earlier]["session_id"];
    return committed_of(l, opts.file_bytes, road.first_session) >= opts.cut_after;
  };
  if (!road.rx->log().wait_until(under_way)) {
    road.error = "the first send did not get going" + logs_of(opts.work, road);
    return;
  }
  // Read again because the receiver may have committed more than cut_after since the wait ended.
  road.committed_seen_at_cut = committed_of(road.rx->log(), opts.file_bytes, road.first_session);
  if (auto cut = road.pair->cut(NetnsCarrier::A, NetnsCut::CarrierLost); !cut) {
    road.error = "the cut failed: " + cut.error();
    return;
  }
  road.cut_at = LanAloneRoad::Clock::now();
  road.at_cut = host_a_tx(*road.pair).value_or(CarrierTx{});
  // The status is only recorded, not judged: this send is meant to fail once its carrier is gone.
  road.first_status = road.first->wait_exit(kStepWaitMs);
  road.first_ended_at = LanAloneRoad::Clock::now();
  // Must be read before the second sender starts, or a file finished by the resume could be
  // counted as the first send's.
  road.finals_after_first = final_names(road.download);

  road.second_started_at = LanAloneRoad::Clock::now();
  // Its nearby log names the address its book gave the receiver.
  road.second_log = opts.work / "sender-2.log";
  road.second = std::make_unique<PeerProcess>(send_of(road.source), road.second_log,
                                              Env{{"QV_LOG", "qv=info,qv::svc::nearby=debug"}});
  // The wait also ends when the sender has exited, so an early failure does not use up the whole
  // wait. resumed_at is set in that case too, which is why the exit status is checked as well
  // below.
  if (road.second->log().wait_until(
          [&](const LineLog& l) { return !l.events("bytes_sent").empty() || road.second->ended(); })) {
    road.resumed_at = LanAloneRoad::Clock::now();
  }
  road.second_status = road.second->wait_exit(kStepWaitMs * 5);
  road.at_end = host_a_tx(*road.pair).value_or(CarrierTx{});
  if (road.resumed_at == LanAloneRoad::Clock::time_point{} || !exited_zero(road.second_status)) {
    road.error = "the second send did not end well" + logs_of(opts.work, road);
  }
}

}  // namespace qv::testing::peer_e2e
