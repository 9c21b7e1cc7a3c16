// Private to the session's enrollment tests: what one side's user hears of
// an enrollment, thread-safe (listener calls come from the core's tasks),
// with a hook that answers the words the moment they show.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/services/enroll/enroll_listener.h"

namespace qv::session::testing {

// Each callback appends under `mu`, and the reading methods take the same lock and return copies,
// so a test can poll while core tasks still report. A test that reads a vector directly while
// tasks run must lock `mu` itself.
struct HeardEnrollment final : enroll::EnrollListener {
  // Read without the lock, so set it before the enrollment starts; when empty, the words are just
  // recorded.
  std::function<void(const std::string&, std::vector<std::string>)> on_words;
  mutable std::mutex mu;
  std::vector<std::vector<std::string>> sas;
  std::vector<identity::SignedCertBody> completed;
  std::vector<std::pair<std::string, QvError>> failed;  // with the enroll id heard
  std::vector<std::string> aborted;
  struct Invite {
    std::string enroll_id, name, device_type, account_id;
  };
  std::vector<Invite> invites;

  void on_sas_ready(const std::string& id, const std::vector<std::string>& w) override {
    {
      std::lock_guard l(mu);
      sas.push_back(w);
    }
    // Called after the inner scope has released `mu`, which is not recursive: a hook that calls
    // ended(), or whose answer brings another event on this thread, would otherwise deadlock.
    if (on_words) on_words(id, w);
  }
  void on_enrollment_completed(const std::string&, const identity::SignedCertBody& c) override {
    std::lock_guard l(mu);
    completed.push_back(c);
  }
  void on_enrollment_failed(const std::string& id, const QvError& e) override {
    std::lock_guard l(mu);
    failed.emplace_back(id, e);
  }
  void on_enrollment_aborted(const std::string&, const std::string& r) override {
    std::lock_guard l(mu);
    aborted.push_back(r);
  }
  void on_enrollment_invite(const std::string& id, const std::string& name, const std::string& type,
                            const std::string& account) override {
    std::lock_guard l(mu);
    invites.push_back({id, name, type, account});
  }
  std::vector<Invite> invites_heard() const {
    std::lock_guard l(mu);
    return invites;
  }

  // True after any of the three outcomes; words shown or invites heard do not count.
  bool ended() const {
    std::lock_guard l(mu);
    return !completed.empty() || !failed.empty() || !aborted.empty();
  }
  std::size_t completions() const {
    std::lock_guard l(mu);
    return completed.size();
  }
  std::vector<std::string> aborts() const {
    std::lock_guard l(mu);
    return aborted;
  }
  // Empty while nothing has failed.
  std::string first_failure() const {
    std::lock_guard l(mu);
    return failed.empty() ? std::string() : failed[0].second.text;
  }
};

}  // namespace qv::session::testing
