// The avatar commands as the page calls them: the preset form and its
// refusals, the order of the checks, the devices an avatar may be set for,
// and a photo pick that is cancelled, unusable, too detailed or fine.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/identity/avatar/avatar_test_util.h"
#include "core/services/accounts/link_state.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "testing/account_shell.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace avatar_commands_test_detail {

using Json = nlohmann::json;
namespace img = qv::identity::test;

std::string message(const qv::testing::CommandAnswer& a) {
  auto j = Json::parse(a.json);
  return j.is_object() ? j.value("message", a.json) : a.json;
}

std::string preset_error(const std::string& id) {
  return "avatar preset id must match [a-z0-9-]{1,64}, got " + Json(id).dump();
}

void write_file(const std::filesystem::path& p, const crypto::Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

struct AvatarPage {
  qv::testing::AccountShell s;
  std::shared_ptr<session::CoreSession> core;

  void open(bool with_account) {
    ASSERT_EQ(s.call("new_core").json, "null");
    if (with_account) ASSERT_EQ(s.call("create_account", R"({"displayName":"Desk"})").json, "null");
    core = *current_core(s.shell());
  }
  qv::testing::RecordingAppHandle& app() {
    return *std::static_pointer_cast<qv::testing::RecordingAppHandle>(s.shell().app());
  }
  std::string stored(const std::string& key) {
    const auto state = accounts::load_link_state(*core);
    auto it = state.profile.fields.find(key);
    return it == state.profile.fields.end() ? "<none>" : it->second.value;
  }
  std::string self() { return Json::parse(s.call("get_device_id").json).get<std::string>(); }
};

TEST(AvatarCommands, APresetIdIsOneTo64LowercaseLettersDigitsOrDashes) {
  AvatarPage p;
  p.open(true);
  struct Case {
    std::string id;
    bool ok;
  };
  const std::vector<Case> cases = {{"a", true},          {std::string(64, 'z'), true}, {"fox-9", true},
                                   {std::string(65, 'z'), false}, {"", false},           {"Fox", false},
                                   {"fox_9", false},     {"fox/9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = p.s.call("set_user_avatar_preset", Json{{"presetId", c.id}}.dump());
    if (c.ok) {
      EXPECT_EQ(a.json, "null");
      EXPECT_EQ(p.stored("profile.avatar"), "preset:" + c.id);
    } else {
      EXPECT_EQ(message(a), preset_error(c.id));
      EXPECT_EQ(Json::parse(a.json).at("code"), "InvalidArgument");
    }
  }
  // A refused preset left the last stored one.
  EXPECT_EQ(p.stored("profile.avatar"), "preset:fox-9");
  ASSERT_EQ(p.s.call("clear_user_avatar").json, "null");
  EXPECT_EQ(p.stored("profile.avatar"), "");
}

TEST(AvatarCommands, ADeviceAvatarIsForThisDeviceOnlyAndABadPresetIsToldFirst) {
  AvatarPage p;
  p.open(true);
  const std::string self = p.self();
  ASSERT_EQ(p.s.call("set_device_avatar_preset", Json{{"deviceId", self}, {"presetId", "cat"}}.dump()).json, "null");
  EXPECT_EQ(p.stored("device." + self + ".avatar"), "preset:cat");
  ASSERT_EQ(p.s.call("clear_device_avatar", Json{{"deviceId", self}}.dump()).json, "null");
  EXPECT_EQ(p.stored("device." + self + ".avatar"), "");

  auto both = p.s.call("set_device_avatar_preset", Json{{"deviceId", "nope"}, {"presetId", "B"}}.dump());
  EXPECT_EQ(message(both), preset_error("B"));
  auto unknown = p.s.call("set_device_avatar_preset", Json{{"deviceId", "nope"}, {"presetId", "b"}}.dump());
  EXPECT_EQ(unknown.json, R"({"code":"UnknownDevice","message":"unknown device: nope","errorCode":"E-1C03"})");
  EXPECT_EQ(Json::parse(p.s.call("clear_device_avatar", R"({"deviceId":"nope"})").json).at("code"), "UnknownDevice");
}

TEST(AvatarCommands, WithoutAnAccountTheUsersAvatarIsRefusedAfterItsOwnChecks) {
  AvatarPage p;
  p.open(false);
  EXPECT_EQ(message(p.s.call("set_user_avatar_preset", R"({"presetId":"_"})")), preset_error("_"));
  EXPECT_EQ(Json::parse(p.s.call("set_user_avatar_preset", R"({"presetId":"ok"})").json).at("code"), "NoAccount");
  EXPECT_EQ(Json::parse(p.s.call("clear_user_avatar").json).at("code"), "NoAccount");
  // No device belongs to an account yet, this one neither.
  EXPECT_EQ(Json::parse(p.s.call("clear_device_avatar", Json{{"deviceId", p.self()}}.dump()).json).at("code"),
            "UnknownDevice");
}

TEST(AvatarCommands, APickedPhotoBecomesTheAvatarAndEveryOtherAnswerChangesNothing) {
  AvatarPage p;
  p.open(true);
  qv::testing::TempDir dir;
  const auto plain = dir.path() / "plain.png";
  write_file(plain, img::encode_png(img::solid(200, 120, {30, 120, 200})));
  // Black or white at random in every sample: more than 64 pixels at the
  // lowest quality can hold.
  std::mt19937 rng(7);
  const auto noise = dir.path() / "noise.png";
  write_file(noise, img::encode_png(img::make_image(64, 64, 3, [&](std::uint32_t, std::uint32_t, std::uint8_t* px) {
               for (int c = 0; c < 3; ++c) px[c] = (rng() & 1) != 0 ? 255 : 0;
             })));
  ASSERT_EQ(p.s.call("set_user_avatar_preset", R"({"presetId":"before"})").json, "null");

  // Cancelled: null, and the dialog was the one-filter image chooser.
  EXPECT_EQ(p.s.call("avatar_photo_pick").json, "null");
  EXPECT_EQ(p.app().log().back().what, "pick Images jpg,jpeg,png");
  p.app().answer_pick(desktop::FilePick(fail(ErrorKind::Io, "not a local file")));
  EXPECT_EQ(p.s.call("avatar_photo_pick").json,
            R"({"code":"InvalidArgument","message":"that image is not usable: not a local file","errorCode":null})");
  p.app().answer_pick(desktop::FilePick(noise.string()));
  EXPECT_EQ(message(p.s.call("avatar_photo_pick")), "avatar image does not fit 4090 bytes even at 64px/quality 30");
  // An unknown device is refused before the file is read: a missing file
  // would say so otherwise.
  p.app().answer_pick(desktop::FilePick((dir.path() / "missing.png").string()));
  EXPECT_EQ(Json::parse(p.s.call("avatar_photo_pick", R"({"deviceId":"nope"})").json).at("code"), "UnknownDevice");
  EXPECT_EQ(p.stored("profile.avatar"), "preset:before");

  p.app().answer_pick(desktop::FilePick(plain.string()));
  ASSERT_EQ(p.s.call("avatar_photo_pick", R"({"deviceId":null})").json, "null");
  const std::string value = p.stored("profile.avatar");
  EXPECT_TRUE(value.starts_with("img:")) << value.substr(0, 16);
  EXPECT_LE(value.size(), 4090u);
  const std::string self = p.self();
  ASSERT_EQ(p.s.call("avatar_photo_pick", Json{{"deviceId", self}}.dump()).json, "null");
  EXPECT_EQ(p.stored("device." + self + ".avatar"), value);
}

}  // namespace avatar_commands_test_detail
}  // namespace qv::desktop
