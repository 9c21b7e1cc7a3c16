/*
 * Tests the generation counter, the phase names, the listener slot and the queue behind it. The
 * counter and the slot are shared by the whole process, so each test that installs a listener
 * empties the slot again, and exact generations are expected only in a fresh process. The queue
 * tests cover both ways of ending: the sender goes first, or the receiver does.
 */
#include "core/domain/sm/peer_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/domain/sm/peer_phase_queue.h"
#include "core/domain/sm/sm_test_util.h"

namespace qv::sm {
namespace {

TEST(PeerPhaseGeneration, FirstEventOfTheProcessCarriesOne) {
  // A fresh process: the statement runs in a re-executed copy of this program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the verdict out of the child process: 0 only if the first event got 1
  // and the next, of the other kind, got 2. In the parent, other tests may already have used up
  // those numbers.
  EXPECT_EXIT(
      {
        const auto first = make_link_state_event("p", LinkPhase::Dialing).generation;
        const auto second = make_transfer_phase_event("p", TransferPhase::Active).generation;
        std::exit(first == 1 && second == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PeerPhaseGeneration, RisesAcrossBothKindsAndThreads) {
  // Each thread fills its own vector, and both are compared only after the join, so no lock is
  // needed.
  std::vector<std::uint64_t> a, b;
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) a.push_back(make_transfer_phase_event("x", TransferPhase::Idle).generation);
  });
  for (int i = 0; i < 1000; ++i) b.push_back(make_link_state_event("y", LinkPhase::Up).generation);
  t.join();
  for (const auto* v : {&a, &b}) {
    // Numbers within one thread must rise but may skip, because the other thread draws from the
    // same counter.
    for (std::size_t i = 1; i < v->size(); ++i) ASSERT_LT((*v)[i - 1], (*v)[i]);
  }
  std::vector<std::uint64_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  // Sorting all 2000 values together puts any duplicate next to its twin, where adjacent_find sees
  // it.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no generation is handed out twice";
}

TEST(PeerPhaseNames, AreTheFrontEndTexts) {
  EXPECT_EQ(transfer_phase_name(TransferPhase::Idle), "idle");
  EXPECT_EQ(transfer_phase_name(TransferPhase::Negotiating), "negotiating");
  EXPECT_EQ(transfer_phase_name(TransferPhase::AwaitingConsent), "awaiting-consent");
  EXPECT_EQ(transfer_phase_name(TransferPhase::Active), "active");
  EXPECT_EQ(link_phase_name(LinkPhase::Down), "down");
  EXPECT_EQ(link_phase_name(LinkPhase::Dialing), "dialing");
  EXPECT_EQ(link_phase_name(LinkPhase::Up), "up");
  EXPECT_EQ(link_phase_name(LinkPhase::UpAuth), "up-auth");
  EXPECT_EQ(link_phase_name(LinkPhase::Abandoned), "abandoned");
}

TEST(PeerPhaseSlot, DeliversToTheInstalledListenerOnly) {
  emit_peer_phase(make_link_state_event("nobody", LinkPhase::Up));  // no listener: dropped quietly

  auto first = std::make_shared<test::RecordingListener>();
  auto second = std::make_shared<test::RecordingListener>();
  set_peer_phase_listener(first);
  emit_peer_phase(make_transfer_phase_event("a", TransferPhase::Negotiating));
  set_peer_phase_listener(second);
  emit_peer_phase(make_link_state_event("b", LinkPhase::UpAuth));
  set_peer_phase_listener(nullptr);
  emit_peer_phase(make_link_state_event("c", LinkPhase::Down));

  // Each recorder holds just the event emitted while it was installed; "c" came after the slot was
  // emptied and reaches neither.
  EXPECT_EQ(test::phases(first->events()), (std::vector<std::string>{"a:negotiating"}));
  EXPECT_EQ(test::phases(second->events()), (std::vector<std::string>{"b:link up-auth"}));
}

TEST(PeerPhaseSlot, AThrowingListenerLosesOnlyThatEvent) {
  // Throws from one callback only, so the second emit can show that the listener stays installed
  // after an exception.
  struct Throwing final : PeerPhaseListener {
    int calls = 0;
    void on_peer_transfer_phase(std::string_view, std::uint8_t, std::uint64_t) override {
      ++calls;
      throw std::runtime_error("front end gone");
    }
    void on_peer_link_state(std::string_view, std::uint8_t, std::uint64_t) override { ++calls; }
  };
  qv::testing::LogCapture cap;
  auto listener = std::make_shared<Throwing>();
  set_peer_phase_listener(listener);
  emit_peer_phase(make_transfer_phase_event("a", TransferPhase::Active));
  emit_peer_phase(make_link_state_event("a", LinkPhase::Up));
  set_peer_phase_listener(nullptr);
  EXPECT_EQ(listener->calls, 2);
  EXPECT_EQ(cap.count("a peer-phase listener threw; the event is dropped"), 1u);
}

TEST(PeerPhaseQueue, KeepsOrderAndEndsWhenTheSenderIsReplaced) {
  auto [sender, receiver] = make_peer_phase_queue();
  set_peer_phase_listener(sender);
  // Without this, the local pointer would keep the sender alive after the slot is emptied,
  // receive() would go on waiting and the join below would never return.
  sender.reset();  // the slot holds the only sender now
  std::vector<PeerPhaseEvent> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(make_transfer_phase_event("p" + std::to_string(i), TransferPhase::Negotiating));
    emit_peer_phase(sent.back());
  }
  sent.push_back(make_link_state_event("q", LinkPhase::Abandoned));
  emit_peer_phase(sent.back());

  std::vector<PeerPhaseEvent> got;
  // All six events are queued before this thread starts. The named capture gives the structured
  // binding a plain reference, since some compilers reject capturing a binding directly.
  std::thread consumer([&, &rx = receiver] {
    while (auto e = rx.receive()) got.push_back(*e);
  });
  set_peer_phase_listener(nullptr);  // drops the sender: the consumer drains and ends
  consumer.join();
  // Equality covers the generation as well as peer, kind and phase, so this checks order and
  // content together. The join makes reading got from this thread well defined.
  EXPECT_EQ(got, sent);
}

TEST(PeerPhaseQueue, DropsEventsOnceTheConsumerIsGone) {
  auto queue = make_peer_phase_queue();
  auto sender = queue.sender;
  {
    // The move hands the queue to a receiver whose destructor closes it at the end of this block,
    // while the sender lives on.
    PeerPhaseReceiver gone = std::move(queue.receiver);
    // The 2 is LinkPhase::Up as a raw number.
    sender->on_peer_link_state("a", 2, 1);
    EXPECT_TRUE(gone.try_receive().has_value());
    EXPECT_FALSE(gone.try_receive().has_value());
  }
  sender->on_peer_link_state("a", 2, 2);  // no consumer: nothing is kept, nothing fails
  // This receiver was moved from and holds no state, so it answers nullopt at once.
  EXPECT_FALSE(queue.receiver.try_receive().has_value());
}

}  // namespace
}  // namespace qv::sm
