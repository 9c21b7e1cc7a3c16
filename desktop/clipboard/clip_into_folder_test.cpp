#include "desktop/clipboard/clip_into_folder.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/clipboard/simulated_pasteboard.h"
#include "testing/file_contents.h"
#include "testing/manual_clock.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::desktop::clipboard {
namespace {

namespace fs = std::filesystem;
namespace ev = qv::clipboard_events;
using qv::clipboard::ClipStreamFile;

// A clip source over texts, whose fetch may fail and which counts fetches.
class TextClipSource final : public ClipSource {
 public:
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> clips;
  std::optional<QvError> fetch_error;
  bool core_alive = true;
  int fetches = 0;

  bool alive() override { return core_alive; }
  Status fetch(std::string_view) override {
    ++fetches;
    if (fetch_error) return fail(*fetch_error);
    return {};
  }
  Result<std::vector<ClipStreamFile>> open(std::string_view id) override {
    const auto it = clips.find(std::string(id));
    if (it == clips.end()) return fail(ErrorKind::InvalidArgument, fmt::format("no streamable clipboard clip {}", id));
    std::vector<ClipStreamFile> out;
    for (const auto& [path, bytes] : it->second) out.push_back({path, bytes.size()});
    return out;
  }
  Result<std::size_t> read(std::string_view id, std::string_view path, std::uint64_t offset,
                           std::span<std::uint8_t> out) override {
    for (const auto& [p, bytes] : clips.at(std::string(id))) {
      if (p != path) continue;
      const std::size_t n = offset >= bytes.size() ? 0 : std::min(out.size(), bytes.size() - offset);
      std::copy_n(bytes.data() + offset, n, out.data());
      return n;
    }
    return fail(ErrorKind::InvalidArgument, "no such file");
  }
};

struct PasteRig {
  PasteRig() {
    desk->notify = [this](std::string_view, std::string_view body) { notices.emplace_back(body); };
    desk->spawn = [this](std::string_view, PlainThread::Body body) -> Status {
      if (refuse_threads) return fail(ErrorKind::Internal, "no thread");
      held_bodies.push_back(std::move(body));
      return {};
    };
    source->clips["c1"] = {{"photo.png", "PNGDATA"}, {"dir/a", "A"}, {"dir/sub/b", "BB"}};
  }
  void offer(const std::string& id) {
    transfer::FileMeta f;
    f.file_name = id;
    applier->on_clipboard_event(ev::FilesPending{id, "dev-a", {f}});
  }
  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app->events()) {
      if (name == "onClipboardFailed") out.push_back(payload);
    }
    return out;
  }

  testing::TempDir folder;
  std::shared_ptr<SimulatedPasteboard> board = std::make_shared<SimulatedPasteboard>();
  std::shared_ptr<ClipboardDesk> desk = std::make_shared<ClipboardDesk>(board, [] { return FocusRecord{true, 0}; });
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<TextClipSource> source = std::make_shared<TextClipSource>();
  std::shared_ptr<ClipboardApplier> applier = std::make_shared<ClipboardApplier>(app, board, desk->state, source);
  std::vector<std::string> notices;
  std::vector<PlainThread::Body> held_bodies;
  bool refuse_threads = false;
};

TEST(PasteInto, ARequestIsAcceptedOnceUntilItsWorkerStartsTheFetch) {
  PasteRig rig;
  rig.offer("c1");
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, rig.folder.path()), std::nullopt);
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, rig.folder.path()), std::nullopt);
  ASSERT_EQ(rig.held_bodies.size(), 1u) << "the second quick request is dropped";
  rig.held_bodies[0]();
  EXPECT_EQ(rig.desk->paste_request_in_flight.load(), 0);
  EXPECT_EQ(testing::file_text(rig.folder / "photo.png"), "PNGDATA");
  EXPECT_EQ(testing::file_text(rig.folder / "dir/sub/b"), "BB");
  EXPECT_EQ(rig.source->fetches, 1);
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, rig.folder.path()), std::nullopt);
  EXPECT_EQ(rig.held_bodies.size(), 2u) << "accepted again";
  EXPECT_TRUE(rig.notices.empty());
}

TEST(PasteInto, AnAcceptedRequestOpensTheFilesProviderPasteWindowAgainAndARefusedOneDoesNot) {
  PasteRig rig;
  testing::ManualClock clock(1'700'000'000'000);
  auto mount = std::make_shared<PasteMount>(std::function<void()>{}, clock);
  rig.desk->paste_mount->set({mount, std::nullopt});
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, rig.folder.path()),
            "Nothing has been copied to quorvane from another device yet.");
  EXPECT_EQ(mount->paste_window_until_ms(), 0u);
  rig.offer("c1");
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, rig.folder.path()), std::nullopt);
  EXPECT_EQ(mount->paste_window_until_ms(), clock.unix_ms() + 120'000);
  // A quick second request is dropped, but it still counts as the user asking now.
  clock.advance(1'000);
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, rig.folder.path()), std::nullopt);
  EXPECT_EQ(rig.held_bodies.size(), 1u);
  EXPECT_EQ(mount->paste_window_until_ms(), clock.unix_ms() + 120'000);
}

TEST(PasteInto, RefusalsAreShownAndChangeNothing) {
  PasteRig rig;
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, rig.folder.path()),
            "Nothing has been copied to quorvane from another device yet.");
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, ""), "quorvane could not tell which folder you picked.");
  EXPECT_EQ(rig.notices, (std::vector<std::string>{"Nothing has been copied to quorvane from another device yet.",
                                                    "quorvane could not tell which folder you picked."}));
  EXPECT_TRUE(rig.held_bodies.empty());
  EXPECT_EQ(rig.desk->paste_request_in_flight.load(), 0);

  // A worker that cannot start leaves the flag at 0.
  rig.offer("c1");
  rig.refuse_threads = true;
  EXPECT_EQ(request_paste_into(rig.desk, rig.applier, rig.folder.path()), std::nullopt);
  EXPECT_EQ(rig.desk->paste_request_in_flight.load(), 0);
}

TEST(PasteInto, TheWorkersFailuresAndTheCodesThePageHears) {
  struct Case {
    const char* name;
    std::function<void(PasteRig&)> setup;
    std::string message;
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases = {
      {"a clip no longer offered",
       [](PasteRig& r) { r.source->clips.erase("c1"); },
       "that clipboard item is gone (invalid argument: no streamable clipboard clip c1)",
       {R"({"clipId":"c1","error":"clip-expired"})"}},
      {"the folder went away",
       [](PasteRig& r) { fs::remove_all(r.folder.path()); },
       "",
       {}},
      {"the core closed", [](PasteRig& r) { r.source->core_alive = false; }, "quorvane is not running", {}},
      {"the fetch cannot start",
       [](PasteRig& r) { r.source->fetch_error = QvError(ErrorKind::Protocol, "peer has no LAN path"); },
       "could not start the transfer (protocol error: peer has no LAN path)",
       {R"({"clipId":"c1","error":"clip-paste-failed"})"}},
      {"nothing safe to write",
       [](PasteRig& r) { r.source->clips["c1"] = {{"../x", "1"}}; },
       "nothing in that clipboard item was safe to write",
       {R"({"clipId":"c1","error":"clip-paste-failed"})"}},
      {"a name already there",
       [](PasteRig& r) { std::ofstream(r.folder / "photo.png") << "mine"; },
       "\"photo.png\" is already in that folder",
       {R"({"clipId":"c1","error":"clip-paste-failed"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteRig rig;
    rig.offer("c1");
    rig.app->clear();
    rig.desk->paste_request_in_flight = 1;
    c.setup(rig);
    const auto r = paste_worker(*rig.desk, *rig.applier, rig.folder.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message.empty() ? rig.folder.path().string() + " is not a folder" : c.message);
    EXPECT_EQ(rig.failures(), c.failures);
    EXPECT_EQ(rig.desk->paste_request_in_flight.load(), 0);
  }
}

TEST(SaveClipToFolder, WritesTheClipAndRefusesAnUnsafeOneBeforeAnyTransfer) {
  testing::TempDir folder;
  auto source = std::make_shared<TextClipSource>();
  source->clips["k"] = {{"dir/a", "A"}, {"b.txt", "BB"}};
  source->clips["unsafe"] = {{"../a", "x"}, {"c:d", "y"}};
  ASSERT_TRUE(save_clip_to_folder(source, "k", folder.path()));
  EXPECT_EQ(testing::file_text(folder / "dir/a"), "A");
  EXPECT_EQ(source->fetches, 1);

  EXPECT_EQ(save_clip_to_folder(source, "unsafe", folder.path()).error(),
            QvError(ErrorKind::InvalidArgument, "nothing in that clipboard item was safe to write"));
  EXPECT_EQ(source->fetches, 1) << "no transfer starts";
  EXPECT_EQ(save_clip_to_folder(source, "gone", folder.path()).error(),
            QvError(ErrorKind::InvalidArgument, "no streamable clipboard clip gone"));
  EXPECT_EQ(save_clip_to_folder(source, "k", folder.path()).error(),
            QvError(ErrorKind::Io, "\"dir\" is already in that folder"));
}

}  // namespace
}  // namespace qv::desktop::clipboard
