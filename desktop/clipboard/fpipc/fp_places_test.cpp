#include "desktop/clipboard/fpipc/fp_places.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/clipboard/fpipc/fp_socket_server.h"

namespace qv::desktop::fpipc {
namespace {

struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = "/tmp/qv-fp-places-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(FpPlaces, TheGroupFolderSocketAndMountPoint) {
  EnvVar runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  {
    EnvVar team("QV_TEAM_ID", nullptr);
    EXPECT_EQ(fp_group_folder(), "/run/user/1000/X5KM2ZQ7WB.com.quorvane.app");
    EXPECT_EQ(fp_socket_path(), "/run/user/1000/X5KM2ZQ7WB.com.quorvane.app/fileprovider.sock");
    EXPECT_EQ(fp_mount_point_path(), "/run/user/1000/X5KM2ZQ7WB.com.quorvane.app/quorvane-clips");
  }
  EnvVar team("QV_TEAM_ID", "TEAM123456");
  EXPECT_EQ(fp_group_folder(), "/run/user/1000/TEAM123456.com.quorvane.app");
  EnvVar no_runtime("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(fp_group_folder(), "/tmp/quorvane-" + std::to_string(::getuid()) + "/TEAM123456.com.quorvane.app");
}

TEST(FpPlaces, SocketPathLimit) {
  EXPECT_TRUE(check_fp_socket_path("/" + std::string(106, 's')));
  EXPECT_EQ(check_fp_socket_path("/" + std::string(107, 's')).error(), "quorvane's socket path is too long (108 bytes)");
}

TEST(FpPlaces, OnlyThisUsersPrivateFolderIsProvisioned) {
  TempDir tmp;
  const std::string made = tmp.path + "/X.com.quorvane.app";
  ASSERT_TRUE(provision_fp_group_folder(made));
  struct stat st{};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string open = tmp.path + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ::chmod(open.c_str(), 0755);
  EXPECT_EQ(provision_fp_group_folder(open).error(), "app-group container " + open + " is not provisioned");

  const std::string file = tmp.path + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(provision_fp_group_folder(file));
}

TEST(FpPlaces, AStaleSocketIsRemovedAndBoundAgain) {
  TempDir tmp;
  const std::string path = tmp.path + "/fileprovider.sock";
  {
    // A socket file nobody listens on, as a crashed run leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  FpConnectionContext ctx;
  auto server = FpSocketServer::start(path, ctx);
  ASSERT_TRUE(server) << server.error();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server->reset();
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the socket goes with the server";
}

}  // namespace
}  // namespace qv::desktop::fpipc
