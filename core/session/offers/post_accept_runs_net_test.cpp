// What one post-accept run leaves for the next: a failed offer to a device of
// this account parked for that device's return, and the files an earlier run
// delivered whole, which a later run does not send again.
#include "core/session/offers/offer_net_fixture_internal.h"

#include "core/domain/crypto/hex.h"
#include "core/services/groups/group_sends.h"
#include "core/services/sessions/core_road/resume_parked.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/keyed_locks/keyed_lock.h"
#include "core/session/parked_sends.h"

namespace qv::session {
namespace offer_net_test_detail {

class PostAcceptRuns : public OfferNet {
 protected:
  void SetUp() override {
    OfferNet::SetUp();
    if (HasFatalFailure()) return;
    // One attempt per run.
    a_->offers().book->timings.with([](offers::OfferTimings& t) { t.post_accept_backoffs_ms.clear(); });
  }
  ParkedSends& parked() { return *sessions::session_services(*a_)->send_core().parked; }
  bool ladder_ended() {
    return a_->offers().book->runs.with([](const std::set<std::string>& r) { return r.empty(); });
  }
  // Each attempt runs `body` with the job and the attempt's listener.
  void attempts_run(std::function<Status(const offers::OfferSendJob&, sessions::SendListener&)> body) {
    a_->offers().book->send_attempt.with([&](offers::OfferSendAttempt& seam) {
      seam = [this, body](CoreSession&, const offers::OfferSendJob& job,
                          const std::shared_ptr<sessions::SendListener>& listener) -> Status {
        {
          std::lock_guard lock(sent_mu_);
          sent_.push_back(job);
        }
        return body(job, *listener);
      };
    });
  }
  // What the sender does when the session `sid` of an attempt fails: its
  // own failed row, then the listener hears of it.
  Status session_failed(const offers::OfferSendJob& job, sessions::SendListener& l, const std::string& sid,
                        const QvError& error) {
    SendHistoryArgs row;
    row.transfer_id = sid;
    row.peer_device_id = "dev";
    for (const auto& f : job.files) row.files.emplace_back(f.meta.file_name, f.meta.size);
    row.error = error;
    record_send_history(*a_, row);
    l.on_session_failed(sid, error);
    return std::unexpected(error);
  }
  // The failed session `sid` kept for a retry of its files, as the sender keeps one.
  void park(const std::string& sid, std::vector<sessions::SendFile> files) {
    ParkedSendRecord kept;
    kept.peer_device_id = "dev";
    kept.session_id = sid;
    kept.files = std::move(files);
    kept.parked_at_ms = static_cast<std::int64_t>(a_->clock().unix_ms());
    parked().park_offer_session(std::move(kept));
  }
  std::string two_file_offer() {
    std::ofstream(dirs_.path() / "more.txt") << "more bytes";
    CreateOfferRequest r;
    r.to_account = a_->identity().current_account_id()->text();
    for (const char* name : {"notes.txt", "more.txt"}) {
      auto meta = transfer::file_meta_of(dirs_.path() / name, transfer::kDefaultBlockSize);
      EXPECT_TRUE(meta);
      r.files.push_back(sessions::SendFile{*meta, dirs_.path() / name});
    }
    auto id = create_transfer_offer_core(*a_, std::move(r));
    EXPECT_TRUE(id);
    return id.value_or("");
  }
};

TEST_F(PostAcceptRuns, AFailedOwnOfferIsParkedForItsDeviceWhoseReturnRunsItAgain) {
  struct Case {
    const char* name;
    QvError error;
    std::size_t parked;
  };
  const std::vector<Case> cases = {
      {"a passing failure", {ErrorKind::Transport, "lan control dial timed out"}, 1},
      {"the peer declined", {ErrorKind::Transport, "the transfer was declined: Peer"}, 0},
      {"the user stopped the send", {ErrorKind::Transport, "send session cancelled"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attempts_run([&](const offers::OfferSendJob&, sessions::SendListener&) -> Status { return std::unexpected(c.error); });
    const std::string id = offer(std::nullopt);
    ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
    ASSERT_TRUE(eventually([&] { return ladder_ended() && find_history_record(*a_, id); }));
    EXPECT_EQ(parked().size(), c.parked);
    if (c.parked == 0) continue;
    // B is heard again: the offer's ladder runs once more, as a resumed run
    // that marks its transfer's key, and delivers it.
    std::atomic<bool> marked{false};
    attempts_run([&](const offers::OfferSendJob& job, sessions::SendListener&) -> Status {
      const KeyedLock held = keyed_lock_for(job.session_hint);
      std::lock_guard guard(held.record->mutex);
      marked = held.record->state.flag_a;
      return {};
    });
    const std::size_t before = attempts();
    sessions::resume_parked_sessions(*a_, device_of(*b_));
    ASSERT_TRUE(eventually([&] { return offer_has_ended(*a_, id) == offers::OfferEnd::Delivered; }));
    EXPECT_EQ(attempts(), before + 1);
    EXPECT_TRUE(marked.load());
    EXPECT_EQ(parked().size(), 0U);
    EXPECT_FALSE(find_history_record(*a_, id));
  }
}

TEST_F(PostAcceptRuns, FilesAnEarlierRunDeliveredWholeAreNotSentAgain) {
  const std::string id = two_file_offer();
  // The first run delivers the first file whole and part of the second, then fails.
  attempts_run([&](const offers::OfferSendJob& job, sessions::SendListener& l) -> Status {
    for (const auto& f : job.files) {
      if (f.meta.file_name == "notes.txt") l.on_file_completed("s", crypto::hex_lower(f.meta.file_id));
      if (f.meta.file_name == "more.txt") l.on_bytes_sent("s", crypto::hex_lower(f.meta.file_id), 3);
    }
    return fail(ErrorKind::Transport, "lan control dial timed out");
  });
  ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
  ASSERT_TRUE(eventually([&] { return ladder_ended() && find_history_record(*a_, id); }));
  ASSERT_TRUE(retry_offer_send(*a_, id));
  ASSERT_TRUE(eventually([&] { return attempts() == 2 && ladder_ended(); }));
  {
    std::lock_guard lock(sent_mu_);
    ASSERT_EQ(sent_.at(1).files.size(), 1U);
    EXPECT_EQ(sent_.at(1).files.at(0).meta.file_name, "more.txt");
  }
  // Once every file is in, a retry completes at once with a completed row and no attempt.
  attempts_run([&](const offers::OfferSendJob& job, sessions::SendListener& l) -> Status {
    for (const auto& f : job.files) l.on_bytes_sent("s", crypto::hex_lower(f.meta.file_id), f.meta.size);
    return fail(ErrorKind::Transport, "lan control dial timed out");
  });
  ASSERT_TRUE(retry_offer_send(*a_, id));
  ASSERT_TRUE(eventually([&] { return attempts() == 3 && ladder_ended(); }));
  ASSERT_TRUE(retry_offer_send(*a_, id));
  EXPECT_EQ(attempts(), 3U);
  EXPECT_EQ(offer_has_ended(*a_, id), offers::OfferEnd::Delivered);
  auto row = find_history_record(*a_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status.kind, TransferStatus::Kind::Completed);
}

// A ladder whose attempts each ran a session that failed leaves one record:
// the last session's own row, with neither the earlier attempt's row nor an
// offer row beside it; a ladder that never reached a session leaves the
// offer's row. Once a later run delivers, the failed record goes.
TEST_F(PostAcceptRuns, AFailedLadderLeavesOneRecordWhichADeliveryRemoves) {
  a_->offers().book->timings.with([](offers::OfferTimings& t) { t.post_accept_backoffs_ms = {0}; });
  struct Case {
    const char* name;
    bool sessions;
    std::vector<std::string> failed_ids;  // the failed rows left, by id ("" = the offer's)
  };
  const std::vector<Case> cases = {
      {"each attempt's session failed", true, {"attempt-2"}},
      {"no attempt reached a session", false, {""}},
  };
  const QvError gone{ErrorKind::Transport, "signal: peer offline"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> n{0};
    attempts_run([&](const offers::OfferSendJob& job, sessions::SendListener& l) -> Status {
      if (!c.sessions) return std::unexpected(gone);
      const std::string sid = "attempt-" + std::to_string(++n);
      return session_failed(job, l, sid, gone);
    });
    const std::string id = offer(std::nullopt);
    const std::size_t before = attempts();
    ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
    ASSERT_TRUE(eventually([&] { return ladder_ended() && attempts() == before + 2; }));
    std::vector<std::string> failed;
    for (const auto& r : list_transfer_history(*a_)) {
      if (r.status.kind == TransferStatus::Kind::Failed) failed.push_back(r.id == id ? "" : r.id);
    }
    EXPECT_EQ(failed, c.failed_ids);
    attempts_run([](const offers::OfferSendJob&, sessions::SendListener&) -> Status { return {}; });
    ASSERT_TRUE(retry_offer_send(*a_, id));
    ASSERT_TRUE(eventually([&] { return offer_has_ended(*a_, id) == offers::OfferEnd::Delivered; }));
    for (const auto& r : list_transfer_history(*a_)) EXPECT_NE(r.status.kind, TransferStatus::Kind::Failed) << r.id;
    ASSERT_TRUE(transfer_history_clear(*a_));
  }
}

// The user's Retry of a failed send's record runs the offer again when the
// record is an accepted offer's: the row of the session that carried it
// (whose parked files are the offer's), or the offer's own row. A record of
// no offer is left to the parked send's retry, and a declined offer is not
// sent again.
TEST_F(PostAcceptRuns, TheUsersRetryOfAnAcceptedOffersRecordRunsTheOfferAgain) {
  struct Case {
    const char* name;
    bool session;              // the failed attempt ran a session
    const char* record;        // the record retried ("" = the offer's own)
    bool runs;                 // the offer's ladder runs again
    const char* error;         // the retry's refusal, if any
  };
  const std::vector<Case> cases = {
      {"the row of the session that carried the offer", true, "carrier", true, ""},
      {"the offer's own row", false, "", true, ""},
      {"the row of a send of no offer", true, "stranger", false, ""},
      {"a declined offer's row", false, "", false, "was declined by the recipient"},
  };
  const QvError gone{ErrorKind::Transport, "signal: peer offline"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string carrier = std::string("carrier-") + c.name;
    attempts_run([&](const offers::OfferSendJob& job, sessions::SendListener& l) -> Status {
      if (!c.session) return std::unexpected(gone);
      park(carrier, job.files);
      return session_failed(job, l, carrier, gone);
    });
    const std::string id = offer(std::nullopt);
    const std::size_t before = attempts();
    ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
    ASSERT_TRUE(eventually([&] { return ladder_ended() && attempts() == before + 1; }));
    if (std::string_view(c.error).size()) end_offer(*a_, id, offers::OfferEnd::Declined);
    std::string record = c.record;
    if (record == "carrier") record = carrier;
    if (record.empty()) record = id;
    if (record == "stranger") {
      park(record, {sessions::SendFile{*transfer::file_meta_of(dirs_.path() / "notes.txt", transfer::kDefaultBlockSize),
                                       dirs_.path() / "notes.txt"}});
    }
    attempts_run([](const offers::OfferSendJob&, sessions::SendListener&) -> Status { return {}; });
    auto retried = retry_offer_of_record(*a_, record);
    if (*c.error) {
      ASSERT_FALSE(retried);
      EXPECT_NE(retried.error().text.find(c.error), std::string::npos) << retried.error().text;
    } else {
      ASSERT_TRUE(retried) << retried.error().text;
      EXPECT_EQ(retried->has_value(), c.runs);
    }
    if (c.runs) {
      EXPECT_EQ(**retried, id);
      ASSERT_TRUE(eventually([&] { return offer_has_ended(*a_, id) == offers::OfferEnd::Delivered; }));
      EXPECT_EQ(attempts(), before + 2);
      for (const auto& r : list_transfer_history(*a_)) EXPECT_NE(r.status.kind, TransferStatus::Kind::Failed) << r.id;
    } else {
      EXPECT_EQ(attempts(), before + 1);
    }
    // Only a send of no offer stays kept for a retry of its own.
    const auto kept = parked().session_ids();
    EXPECT_EQ(std::count(kept.begin(), kept.end(), record), record == "stranger" ? 1 : 0);
    while (parked().take(record)) {}
    ASSERT_TRUE(transfer_history_clear(*a_));
  }
}

// A group send's member whose live offer this is follows it: sending, then
// received or declined or failed; the statuses name its other endings. Each
// move is saved with the group sends.
TEST_F(PostAcceptRuns, AGroupMemberFollowsItsOffersRunAndStatus) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> drive;
    sm::GroupMemberState phase;
    const char* saved;
  };
  const auto run_ending = [&](std::optional<QvError> error) {
    return [this, error](const std::string& id) {
      attempts_run([error](const offers::OfferSendJob&, sessions::SendListener&) -> Status {
        if (error) return std::unexpected(*error);
        return {};
      });
      ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
      ASSERT_TRUE(eventually([&] { return ladder_ended() && (!error || find_history_record(*a_, id)); }));
    };
  };
  const std::vector<Case> cases = {
      {"delivered", run_ending(std::nullopt), sm::GroupMemberState::Received, "\"received\""},
      {"declined in the run", run_ending(QvError{ErrorKind::Transport, "the transfer was declined: Peer"}),
       sm::GroupMemberState::Declined, "\"declined\""},
      {"failed", run_ending(QvError{ErrorKind::Transport, "lan control dial timed out"}), sm::GroupMemberState::Failed,
       "\"failed\""},
      {"expired", [&](const std::string& id) { apply_offer_status(*a_, id, "expired"); }, sm::GroupMemberState::NoAnswer,
       "\"no-answer\""},
      {"cancelled", [&](const std::string& id) { apply_offer_status(*a_, id, "cancelled"); },
       sm::GroupMemberState::Cancelled, "\"cancelled\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = offer(std::nullopt);
    const std::string send_id = "send-" + std::to_string(++n);
    groups::GroupSendRecord send;
    send.send_id = send_id;
    send.group_id = "g1";
    groups::GroupSendMember member;
    member.account_id = std::string(64, 'f');
    member.lane = groups::MemberLane::Live;
    member.phase = sm::GroupMemberState::Offered;
    member.ref_id = id;
    send.members.push_back(member);
    a_->group_sends().state.with([&](groups::GroupSendState& st) {
      sm::TableOutput out;
      groups::record_group_send(st, send, 1, out);
    });
    c.drive(id);
    const auto phase = a_->group_sends().state.with([&](const groups::GroupSendState& st) {
      for (const auto& s : st.sends) {
        if (s.send_id == send_id) return s.members.at(0).phase;
      }
      return sm::GroupMemberState::Skipped;
    });
    EXPECT_EQ(phase, c.phase);
    EXPECT_NE(file_text(*a_, "group_sends.json").find(c.saved), std::string::npos) << file_text(*a_, "group_sends.json");
  }
  // An offer of no group send changes nothing there, and writes nothing.
  std::filesystem::remove(a_->data_dir() / "group_sends.json");
  apply_offer_status(*a_, "no-group", "expired");
  EXPECT_FALSE(std::filesystem::exists(a_->data_dir() / "group_sends.json"));
}

}  // namespace offer_net_test_detail
}  // namespace qv::session
