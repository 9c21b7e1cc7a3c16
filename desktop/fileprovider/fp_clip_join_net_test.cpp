// A file clip between two core sessions of one account, pasted on the second
// from its file provider: alpha's watcher publishes a copied folder and a
// loose file; beta's applier mounts them in the FUSE program set-up starts
// and offers them on beta's clipboard as paths into that mount, which `cp -r`
// reads byte for byte, the bytes fetched from alpha then. Skipped where
// mounting is impossible.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/services/clipboard/clip_lan_sighting_internal.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "desktop/clipboard/clip_publisher.h"
#include "desktop/clipboard/clipboard_apply.h"
#include "desktop/clipboard/clipboard_watcher.h"
#include "desktop/clipboard/fpipc/core_clip_streams.h"
#include "desktop/clipboard/fpipc/fp_places.h"
#include "desktop/clipboard/pasteboard_targets.h"
#include "desktop/clipboard/simulated_pasteboard.h"
#include "desktop/fileprovider/fp_setup.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/patterned_bytes.h"
#include "testing/recording_app_handle.h"
#include "testing/scoped_env.h"

namespace qv::desktop::fileprovider {
namespace {

namespace fs = std::filesystem;
namespace dc = qv::desktop::clipboard;
using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::loopback_options;

// Every entry under `dir` by its relative path: a folder as "<folder>", a
// file as its size and a hash of its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel] = "<folder>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      out[rel] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

class FpClipJoinNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE mounts are impossible here: no usable /dev/fuse";
    std::string t = "/tmp/qv-fp-join-XXXXXX";
    dir_ = ::mkdtemp(t.data());
    env_.emplace_back(std::make_unique<qv::testing::ScopedEnv>("XDG_RUNTIME_DIR", dir_.c_str()));
    env_.emplace_back(std::make_unique<qv::testing::ScopedEnv>("TMPDIR", dir_.c_str()));
    env_.emplace_back(std::make_unique<qv::testing::ScopedEnv>("QV_TEAM_ID", nullptr));
    CoreRoadNet::SetUp();
    ASSERT_TRUE(alpha_ && beta_);
    ASSERT_TRUE(qv::clipboard::set_clipboard_enabled(*alpha_, true));
    ASSERT_TRUE(qv::clipboard::set_clipboard_enabled(*beta_, true));
    // Alpha announces to beta's receiver; beta fetches from alpha's.
    auto beta_rx = sessions::start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
    ASSERT_TRUE(beta_rx) << beta_rx.error().text;
    beta_rx_ = std::move(*beta_rx);
    qv::clipboard::clip_test::sight_on_lan(*alpha_, *beta_, "beta", beta_rx_->control_addr()->port);
    ASSERT_TRUE(session::session_set_download_dir(*alpha_, fs::path(dir_) / "alpha-downloads"));
    auto alpha_rx = sessions::start_receiver(*alpha_, std::make_shared<CountingReceiveListener>(), loopback_options());
    ASSERT_TRUE(alpha_rx) << alpha_rx.error().text;
    alpha_rx_ = std::move(*alpha_rx);
    qv::clipboard::clip_test::sight_on_lan(*beta_, *alpha_, "alpha", alpha_rx_->control_addr()->port);
    alpha_->clipboard().service().serve_data_port = beta_rx_->data_addr()->port;

    // Beta as the desktop program runs it: the file provider's set-up fills
    // the slot its clipboard applier reads.
    std::weak_ptr<session::CoreSession> beta = beta_;
    provider_ = FileProviderSetup::start(fpipc::make_core_clip_streams([beta] { return beta.lock(); }), {}, {}, slot_);
    ASSERT_NE(provider_->domain(), nullptr);
    applier_ = std::make_shared<dc::ClipboardApplier>(beta_app_, beta_board_, beta_state_, dc::core_clip_source(beta_),
                                                      slot_);
    qv::clipboard::set_clipboard_listener(*beta_, applier_);
    watcher_ = std::make_unique<dc::ClipboardWatcher>(dc::WatcherParts{
        alpha_board_, alpha_state_, dc::core_clip_publisher(alpha_), alpha_app_, std::nullopt, {}, &system_clock(),
        [](std::string_view, PlainThread::Body body) -> Status {
          body();
          return {};
        }});
  }
  void TearDown() override {
    if (beta_) qv::clipboard::set_clipboard_listener(*beta_, nullptr);
    provider_.reset();
    alpha_rx_.reset();
    beta_rx_.reset();
    env_.clear();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // The files beta's clipboard offers, once it offers some.
  std::vector<fs::path> beta_clipboard_files() {
    for (const auto& [target, data] : beta_board_->contents()) {
      if (target == dc::target::kGnomeCopiedFiles) return dc::parse_gnome_copied_files(data);
    }
    return {};
  }

  std::string dir_;
  std::vector<std::unique_ptr<qv::testing::ScopedEnv>> env_;
  std::unique_ptr<sessions::CoreReceiver> alpha_rx_;
  std::unique_ptr<sessions::CoreReceiver> beta_rx_;
  std::shared_ptr<dc::PasteMountSlot> slot_ = std::make_shared<dc::PasteMountSlot>();
  std::unique_ptr<FileProviderSetup> provider_;
  std::shared_ptr<dc::SimulatedPasteboard> alpha_board_ = std::make_shared<dc::SimulatedPasteboard>();
  std::shared_ptr<dc::SimulatedPasteboard> beta_board_ = std::make_shared<dc::SimulatedPasteboard>();
  std::shared_ptr<dc::PasteboardState> alpha_state_ =
      std::make_shared<dc::PasteboardState>([] { return dc::FocusRecord{true, 0}; });
  std::shared_ptr<dc::PasteboardState> beta_state_ =
      std::make_shared<dc::PasteboardState>([] { return dc::FocusRecord{true, 0}; });
  std::shared_ptr<testing::RecordingAppHandle> alpha_app_ = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<testing::RecordingAppHandle> beta_app_ = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<dc::ClipboardApplier> applier_;
  std::unique_ptr<dc::ClipboardWatcher> watcher_;
};

TEST_F(FpClipJoinNet, AFolderCopiedOnOneDeviceIsOfferedFromTheOthersMountAndPastesIdentical) {
  const fs::path src = fs::path(dir_) / "copied";
  fs::create_directories(src / "tree" / "nested");
  std::ofstream(src / "tree" / "empty", std::ios::binary);
  std::ofstream(src / "tree" / "one", std::ios::binary) << "1";
  std::ofstream(src / "tree" / "nested" / "big.bin", std::ios::binary) << testing::patterned_bytes(1 << 20);
  std::ofstream(src / "loose.txt", std::ios::binary) << "a loose file";

  alpha_board_->copy({{std::string(dc::target::kUriList),
                       dc::uri_list_of({src / "tree", src / "loose.txt"})}});
  watcher_->poll_once();

  // Beta's clipboard offers the clip's two top-level items inside its mount.
  ASSERT_TRUE(qv::testing::eventually([&] { return !beta_clipboard_files().empty(); }));
  const fs::path root = provider_->domain()->mount_root();
  const std::vector<fs::path> offered = beta_clipboard_files();
  EXPECT_EQ(offered, (std::vector<fs::path>{root / "tree", root / "loose.txt"}));
  // (The page hears of the clip just after it is offered.)
  EXPECT_TRUE(qv::testing::eventually([&] {
    for (const auto& [name, payload] : beta_app_->events()) {
      if (name == "onClipboardFilesPending") return true;
    }
    return false;
  }));
  // Another program reads what it was offered only once the mount shows it.
  ASSERT_TRUE(qv::testing::eventually([&] { return fs::exists(root / "tree" / "nested" / "big.bin"); }));

  // What a file manager's paste does with the offer.
  const fs::path pasted = fs::path(dir_) / "pasted";
  fs::create_directories(pasted);
  std::vector<std::string> cp{"cp", "-r"};
  for (const auto& p : offered) cp.push_back(p.string());
  cp.push_back(pasted.string());
  auto run = testing::run_command_with_timeout(cp, {}, 60'000);
  ASSERT_TRUE(run.exited_ok()) << run.err;
  // An empty file inside a copied folder is never announced, so it is the
  // one thing not pasted.
  auto expected = tree_of(src);
  expected.erase("tree/empty");
  EXPECT_EQ(tree_of(pasted), expected);
}

}  // namespace
}  // namespace qv::desktop::fileprovider
