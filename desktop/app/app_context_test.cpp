/*
 * Checks the data built into the program against its sources: version, windows, embedded page
 * files, content security policy, permissions and icon. The asset tests compare the embedded table
 * with the ui/dist folder beside the test program, so both have to come from the same build.
 * Script hashes are computed afresh from the served bytes, while style hashes are taken from the
 * program and looked for in the policy. File counts and window sizes are literal numbers here, so
 * a deliberate change to them has to be made here too.
 */
#include "desktop/app/app_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "testing/source_tree.h"
#include "testing/text_checks.h"

namespace qv::desktop {
namespace {

// "/assets/<name>-<8 upper-case letters or digits>.woff" (or ".woff2"), the
// bundler's name for a font, where <name> is lower case, digits and '-'.
bool is_hashed_font_path(std::string_view path) {
  constexpr std::string_view kDir = "/assets/";
  const std::string_view ext = path.ends_with(".woff2") ? ".woff2" : ".woff";
  // A path with neither ending was given ".woff" above and fails here. Once both tests pass, the
  // two parts cannot overlap, since the folder text holds no '.', so the subtraction below cannot
  // wrap.
  if (!path.starts_with(kDir) || !path.ends_with(ext)) return false;
  const std::string_view stem = path.substr(kDir.size(), path.size() - kDir.size() - ext.size());
  // Ten is one name character, the '-' and eight hash characters. The size test has to come first,
  // or size() - 9 could wrap. "/assets/a-ABCDEFGH.woff" leaves the stem "a-ABCDEFGH", which just
  // passes.
  if (stem.size() < 10 || !qv::testing::has_shape(stem.substr(stem.size() - 9), "-@@@@@@@@")) return false;
  for (char c : stem.substr(0, stem.size() - 9)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::vector<std::uint8_t> read_dist_file(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_base64(const std::vector<std::uint8_t>& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // 32 bytes encode to 44 characters and EVP_EncodeBlock adds a terminating zero, so 45 of the 64
  // are used; the returned length leaves the zero out.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, 32);
  return {reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)};
}

// The page learns its version from its package file at build time: it is
// the program's one version, not a second one that drifts.
TEST(AppContext, ThePagesPackageSaysTheProgramsVersion) {
  std::ifstream in(qv::testing::source_tree_path("desktop/ui/package.json"));
  ASSERT_TRUE(in);
  // With exceptions off, malformed text gives a discarded value, which the is_object() check below
  // catches.
  const auto pkg = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(pkg.is_object());
  EXPECT_EQ(pkg.value("version", ""), kVersion);
  EXPECT_EQ(kVersion, kAppVersion);
}

TEST(AppContext, IdentityAndWindows) {
  auto ctx = generate_app_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->product_name, "quorvane");
  EXPECT_EQ(ctx->version, (SemVer{1, 1, 4}));
  EXPECT_EQ(ctx->identifier.size(), 16u);
  // An ASSERT, because the two windows are indexed right after it.
  ASSERT_EQ(ctx->windows.size(), 2u);
  const auto& main = ctx->windows[0];
  const auto& quick = ctx->windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "quorvane");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(980, 720));
  EXPECT_TRUE(main.visible && main.resizable && !main.always_on_top);
  EXPECT_EQ(quick.label, "quicksend");
  EXPECT_EQ(quick.title, "Quick send");
  EXPECT_EQ(std::pair(quick.width, quick.height), std::pair(420, 560));
  EXPECT_TRUE(!quick.visible && !quick.resizable && quick.always_on_top);
  EXPECT_EQ(ctx->dev_server_port, 1420);
  ASSERT_NE(ctx->default_icon, nullptr);
  // At four bytes a pixel this is 1024 pixels, a square of side 32.
  EXPECT_EQ(ctx->default_icon->size(), 4096u);
}

TEST(AppContext, VersionParse) {
  // The accepted form is exactly three dot-separated numbers: no suffix, no empty part and no
  // leading zero.
  for (std::string_view bad : {"", "1.1", "1.1.4-beta", "1.1.4+b", "01.1.4", "1..4", "a.b.c", "1.1.4."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad));
  }
  // A part that is just 0 is fine, unlike the "01" refused above.
  EXPECT_EQ(parse_semver("10.0.255"), (SemVer{10, 0, 255}));
}

TEST(AssetTable, EveryBuiltFileIsServedByteForByte) {
  const std::filesystem::path dist = qv::testing::beside_program("ui/dist");
  std::size_t files = 0, fonts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table keys start with '/' and use '/' between folders, which generic_string() gives on any
    // platform.
    const std::string path = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(path);
    auto asset = find_asset(embedded_assets(), path);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->bytes, read_dist_file(entry.path()));
    EXPECT_EQ(asset->content_type, content_type_for(path));
    if (path.ends_with(".woff") || path.ends_with(".woff2")) {
      ++fonts;
      EXPECT_TRUE(is_hashed_font_path(path));
    }
  }
  // Each file on disk was found in the table, so equal counts also show that the table holds no
  // entry without a file.
  EXPECT_EQ(files, embedded_assets().size());
  EXPECT_EQ(files, 39u);
  EXPECT_EQ(fonts, 34u);
  EXPECT_EQ(find_asset(embedded_assets(), "/index.html")->content_type, "text/html");
  // Lookup is by exact path: no index page for a folder, no query removed, no ".." resolved and no
  // leading '/' supplied.
  for (std::string_view missing : {"/", "/nope.js", "index.html", "/index.html?x", "/assets/", "/../index.html"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(find_asset(embedded_assets(), missing));
  }
}

TEST(AssetTable, ContentTypesByExtension) {
  // The ".png" row shows the fallback for an extension without a type of its own.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"}, {"/a.js", "text/javascript"}, {"/a.css", "text/css"},
      {"/a.woff", "font/woff"},     {"/a.woff2", "font/woff2"},   {"/a.png", "application/octet-stream"}};
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AssetTable, ScriptHashesMatchTheServedScripts) {
  std::set<std::string> expected;
  for (const auto& a : embedded_assets()) {
    if (!a.path.ends_with(".js")) continue;
    // Built in the quoted form that a policy source list uses, so it can be compared with the
    // embedded text directly.
    expected.insert("'sha256-" + sha256_base64(find_asset(embedded_assets(), a.path)->bytes) + "'");
  }
  // A set counts distinct contents, so two identical scripts would count once.
  ASSERT_EQ(expected.size(), 3u);
  std::set<std::string> got;
  for (auto h : embedded_script_hashes()) {
    // Eight characters of "'sha256-", 44 of base64 and the closing quote make 53.
    EXPECT_EQ(h.size(), 53u) << h;
    got.insert(std::string(h));
  }
  EXPECT_EQ(got, expected);
}

TEST(ContentSecurity, PolicyNamesTheStyleHashes) {
  auto ctx = generate_app_context();
  ASSERT_TRUE(ctx);
  ASSERT_EQ(embedded_style_hashes().size(), 2u);
  std::string styles;
  // Joined in the order the program lists them; the policy is compared as one string, so that
  // order matters.
  for (auto h : embedded_style_hashes()) styles += " " + std::string(h);
  EXPECT_EQ(ctx->content_security_policy,
            "default-src 'none'; script-src 'self'; style-src 'self'" + styles +
                "; font-src 'self' data:; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'");
  // The page itself carries no inline script or style.
  auto html = find_asset(embedded_assets(), "/index.html");
  const std::string page(html->bytes.begin(), html->bytes.end());
  EXPECT_EQ(page.find("<style"), std::string::npos);
  constexpr std::string_view kScriptHead = "<script type=\"module\" crossorigin src=\"/assets/index-";
  const auto script = page.find(kScriptHead);
  ASSERT_NE(script, std::string::npos) << page;
  constexpr std::string_view kScriptTail = "@@@@@@@@.js\"></script>";
  // The bundler's hash changes with the content, so its eight characters are matched by shape and
  // the rest literally. A hash of another length would shift ".js" and fail.
  EXPECT_TRUE(qv::testing::has_shape(std::string_view(page).substr(script + kScriptHead.size(), kScriptTail.size()), kScriptTail))
      << page;
}

TEST(Permissions, BuiltinsByWindow) {
  struct Case {
    std::string_view label, command;
    bool allowed;
  };
  // Rights belong to a pair of window and command: "quicksend" may hide itself but not close, and
  // "main" may do neither hide nor show. An unknown window and an empty command are both refused.
  const Case cases[] = {
      {"main", "window.hide", false},     {"quicksend", "window.hide", true},  {"main", "event.emit", true},
      {"quicksend", "event.listen", true}, {"main", "dialog.open", true},       {"main", "dialog.message", true},
      {"main", "window.show", false},     {"quicksend", "window.close", false}, {"main", "notification.notify", false},
      {"other", "event.emit", false},     {"main", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_allowed(c.label, c.command), c.allowed) << c.label << " " << c.command;
}

TEST(DefaultIcon, DarkSquareWithLimeMarks) {
  const auto& icon = default_window_icon();
  // Pixels lie row by row, four bytes each with alpha last. With a side of 32, px(16, 2) starts at
  // byte (2 * 32 + 16) * 4 = 320.
  auto px = [&](int x, int y) { return &icon[static_cast<std::size_t>((y * kIconSide + x) * 4)]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "rounded corner is transparent";
  EXPECT_EQ(px(16, 2)[0], 0x10);
  EXPECT_EQ(px(16, 2)[3], 0xff);
  EXPECT_EQ(px(15, 11)[1], 0xff) << "upper arrow is lime";
}

}  // namespace
}  // namespace qv::desktop
