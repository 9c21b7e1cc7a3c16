// Two legs of a transfer offer between two core sessions of one account on
// loopback, over the LAN alone (no account server), each against its
// reference in the same loop:
//   - from its creation to the sibling's "onIncomingOffer", against the same
//     sealed offer pushed by itself on the same kind of line (the key
//     exchange and one sealed line), up to the same callback there;
//     create_vs_push is the ratio (the aim is at most 1.3);
//   - from the accepted answer reaching the sender to the first committed
//     block at the sibling (a one-block file: its completion), against the
//     same send over the same ladder started directly; accept_vs_ladder is the
//     ratio (the aim is at most 1.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/domain/crypto/base64.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/nearby/pairing_peers.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/offers/offer_record.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/offers/offer_seal.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/offers/offer_lan.h"
#include "core/session/offers/offer_outbox.h"
#include "core/transfer/file_meta.h"
#include "testing/account_install.h"
#include "testing/fake_host_key_store.h"
#include "core/services/sessions/session_types/null_send_listener.h"
#include "testing/temp_dir.h"
#include "bench/lan_siblings.h"
#include "bench/median.h"

namespace detail_offer_lan_bench {

using namespace qv;
using Steady = std::chrono::steady_clock;

using qv::bench::Siblings;

void BM_OfferCreateToIncomingOverLan(benchmark::State& state) {
  Siblings s;
  if (!s.ok) return state.SkipWithError(s.error.c_str());
  const auto path = s.tmp.path() / "notes.txt";
  std::ofstream(path) << "twelve bytes";
  auto meta = transfer::file_meta_of(path, transfer::kDefaultBlockSize);
  if (!meta) return state.SkipWithError("file meta");
  // The reference pushes an offer sealed as the created one is, to the same account.
  auto material = identity::keystore_identity_material(s.alpha->keystore());
  if (!material) return state.SkipWithError("keys");
  offers::OfferPlaintext plain;
  plain.files = {{"notes.txt", meta->size}};
  plain.sender_device_id = s.alpha->identity().current_device_id()->text();
  std::vector<double> created, pushed, returned;
  int n = 0;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      session::CreateOfferRequest r;
      r.to_account = s.account();
      r.files.push_back(sessions::SendFile{*meta, path});
      auto start = Steady::now();
      auto id = session::create_transfer_offer_core(*s.alpha, std::move(r));
      returned.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
      if (!id || !s.surfaced->wait_for(*id)) return state.SkipWithError("the created offer did not surface");
      created.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());

      plain.session_hint = offers::new_session_hint();
      auto sealed = offers::seal_offer_payload(material->account_public, *offers::encode_offer_plaintext(plain));
      if (!sealed) return state.SkipWithError("seal");
      wires::TransferOffer line;
      line.offer_id = "ref-" + std::to_string(++n);
      line.from_account = s.account();
      line.total_size = meta->size;
      line.sealed_payload = crypto::base64url_encode(*sealed);
      start = Steady::now();
      if (!session::push_offer_line(s.alpha, s.beta_id(), wires::ControlMessage(line)) || !s.surfaced->wait_for(line.offer_id)) {
        return state.SkipWithError("the pushed offer did not surface");
      }
      pushed.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
  }
  const double c = qv::bench::median_of(created), p = qv::bench::median_of(pushed);
  state.counters["create_us"] = c;
  state.counters["push_us"] = p;
  // Of the create's time, how much it spends before it returns (its own work
  // before the LAN lane's thread has the line).
  state.counters["create_return_us"] = qv::bench::median_of(returned);
  state.counters["create_vs_push"] = p > 0 ? c / p : 0;
}
BENCHMARK(BM_OfferCreateToIncomingOverLan)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OfferAcceptToFirstBlockOverLan(benchmark::State& state) {
  Siblings s;
  if (!s.ok) return state.SkipWithError(s.error.c_str());
  std::vector<double> accepted, direct;
  int n = 0;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      const auto path = s.tmp.path() / ("one-" + std::to_string(++n) + ".txt");
      std::ofstream(path) << "one block of bytes";
      auto meta = transfer::file_meta_of(path, transfer::kDefaultBlockSize);
      if (!meta) return state.SkipWithError("file meta");
      const std::vector<sessions::SendFile> files{sessions::SendFile{*meta, path}};
      session::CreateOfferRequest r;
      r.to_account = s.account();
      r.files = files;
      auto id = session::create_transfer_offer_core(*s.alpha, std::move(r));
      if (!id || !s.surfaced->wait_for(*id)) return state.SkipWithError("the offer did not surface");
      // The sibling's accept, as its answer line brings it to the sender.
      std::size_t seen = s.completed->count();
      auto start = Steady::now();
      session::handle_offer_respond_line(*s.alpha, wires::TransferOfferRespond{*id, "accepted", std::nullopt, std::nullopt},
                                         s.beta_id());
      if (!s.completed->wait_past(seen)) return state.SkipWithError("the accepted offer's file did not arrive");
      accepted.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());

      seen = s.completed->count();
      start = Steady::now();
      nearby::OwnDeviceSend send;
      send.peer = s.beta_id();
      send.files = files;
      send.listener = std::make_shared<qv::sessions::NullSendListener>();
      auto handle = nearby::run_nearby_send_ladder(nearby::core_nearby_host(s.alpha), std::move(send));
      if (!handle) return state.SkipWithError("the ladder did not open");
      sessions::CoreTransferRequest request;
      request.manifest = files;
      request.peer_account_id = s.account();
      if (!sessions::start_core_transfer(*s.alpha, *handle, std::move(request)) || !s.completed->wait_past(seen)) {
        return state.SkipWithError("the direct send did not arrive");
      }
      direct.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
  }
  const double a = qv::bench::median_of(accepted), d = qv::bench::median_of(direct);
  state.counters["accept_us"] = a;
  state.counters["ladder_us"] = d;
  state.counters["accept_vs_ladder"] = d > 0 ? a / d : 0;
}
BENCHMARK(BM_OfferAcceptToFirstBlockOverLan)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace detail_offer_lan_bench
