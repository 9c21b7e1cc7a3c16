// qv-ble-hub: the simulated BLE medium shared by the programs of one machine.
// Each program joins it over the Unix socket named by QV_BLE_HUB (or the
// first argument) and is a radio on the medium until it disconnects.
//
//   qv-ble-hub [socket [att_mtu]]
//
// att_mtu (23 to 517) is every link's, 185 when not given. An advertiser's
// advert reaches every scanner once a second while both go on.
// Runs until SIGINT or SIGTERM; exits 2 when it cannot listen.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "ble/sim/hub/hub_server.h"
#include "ble/sim/hub/hub_wire.h"

int main(int argc, char** argv) {
  std::string path;
  if (argc > 1) {
    path = argv[1];
  } else if (const char* env = std::getenv(qv::ble::hub::kBleHubEnv)) {
    path = env;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: qv-ble-hub SOCKET [ATT_MTU] (or set %s)\n", qv::ble::hub::kBleHubEnv);
    return 2;
  }
  qv::ble::hub::HubConfig config;
  if (argc > 2) {
    char* end = nullptr;
    const long mtu = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || mtu < 23 || mtu > 517) {
      std::fprintf(stderr, "qv-ble-hub: att_mtu must be 23 to 517, not %s\n", argv[2]);
      return 2;
    }
    config.medium.default_mtu = static_cast<std::uint16_t>(mtu);
  }
  boost::asio::io_context io;
  auto hub = qv::ble::hub::HubServer::start(io.get_executor(), path, qv::system_wait_clock(), config);
  if (!hub) {
    std::fprintf(stderr, "qv-ble-hub: %s\n", hub.error().text.c_str());
    return 2;
  }
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) {
    (*hub)->stop();
    io.stop();
  });
  std::fprintf(stderr, "qv-ble-hub: listening on %s\n", path.c_str());
  io.run();
  std::remove(path.c_str());
  return 0;
}
