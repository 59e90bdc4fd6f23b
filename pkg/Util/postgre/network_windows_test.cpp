// Port probing and the interface listing through Winsock and GetAdaptersAddresses. The
// listing is checked only inside the test network namespace that run-suite sets up
// (HALVERN_WINDOWS_ADDRESS names its address): elsewhere it would show this machine's own.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/postgre/interfaces.h"
#include "pkg/Util/postgre/network.h"

namespace Util {
namespace {

// A listening socket on 127.0.0.1 and a free port chosen by the system.
class Listener {
 public:
  Listener() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(s_, 4);
    int len = sizeof addr;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ::ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  int port() const { return port_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  int port_ = 0;
};

TEST(PortProbeWindows, ABusyPortIsTakenAndAClosedOneIsFree) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  EXPECT_FALSE(bPortAvailable(listener.port()));
  listener.close();
  EXPECT_TRUE(bPortAvailable(listener.port()));
}

TEST(PortProbeWindows, TheSearchSkipsABusyPort) {
  Listener listener;
  const int port = findAvailablePort(listener.port());
  EXPECT_GT(port, listener.port());
  EXPECT_EQ(Postgre_Port, std::to_string(port));
}

TEST(InterfacesWindows, ListsTheNamespacesInterfacesAndPicksItsAddress) {
  const char* expected = std::getenv("HALVERN_WINDOWS_ADDRESS");
  if (!expected) GTEST_SKIP() << "only inside the test network namespace";
  const auto listing = net::listInterfaces();
  ASSERT_TRUE(listing) << listing.err().message();
  bool sawLoopback = false;
  for (const auto& iface : *listing) sawLoopback |= iface.loopback && iface.up;
  EXPECT_TRUE(sawLoopback);
  const LocalIPv4 local = getLocalIPv4();
  ASSERT_FALSE(local.err) << local.err.message();
  EXPECT_EQ(local.address, expected);
}

}  // namespace
}  // namespace Util
