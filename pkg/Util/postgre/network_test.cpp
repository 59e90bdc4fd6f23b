/*
 * Runs the port search, the port probes and the choice of the local IPv4 address against known
 * conditions. The port cases hold real sockets inside a network namespace of their own, while the
 * choice cases pass hand-built listings to chooseLocalIPv4 and two later cases read the system's
 * real listing. The search cases share the global Postgre_Port, so each sets it before calling
 * findAvailablePort and afterwards checks whether it was overwritten. One case swaps the
 * listInterfaces hook of TheSystem() and resets it to null, because getLocalIPv4 reads the real
 * system only while that hook is empty.
 */
#include "pkg/Util/postgre/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/postgre/interfaces.h"
#include "tests/support/address_listener.h"
#include "tests/support/in_child.h"
#include "tests/support/own_network.h"

namespace Util {
namespace {

using Clock = std::chrono::steady_clock;
using net::InterfaceAddress;
using net::InterfaceListing;
using net::NetInterface;

// A TCP listener on 127.0.0.1, closed when it goes out of scope.
class Listener {
 public:
  // port 0 takes any free port. An empty optional when the port cannot be bound.
  static std::optional<Listener> Open(int port, int backlog = 16) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No Listener owns the descriptor until both calls succeed, so the failure branch has to close
    // it itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    // With port 0 the kernel picks the port, so the number is read back from the socket; callers
    // learn it through port().
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return Listener(fd, ntohs(addr.sin_port));
  }
  // Returning a Listener inside the optional moves it. The source is left with -1 so that only one
  // destructor closes the descriptor.
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  // Private, so that outside code gets a Listener only through Open, with a socket that is already
  // listening.
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// Rounds down to whole milliseconds: 99.9 ms counts as 99. Lower bounds still hold, since
// sleep_for waits at least the time asked for.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The search and the probes run in a network namespace of their own, where the database's
// port 5432, the ports after it and the last one are free until the case takes them,
// whatever the machine or a test beside this one holds.
class PortSearch : public testing_support::OwnNetworkTest {};
class PortProbe : public testing_support::OwnNetworkTest {};

constexpr int kDatabasePort = 5432;

TEST_F(PortSearch, FreeStartPortIsTakenWithoutPause) {
  // Cleared so that a value left by an earlier case cannot satisfy the check at the end.
  Postgre_Port = "";
  auto start = Clock::now();
  EXPECT_EQ(findAvailablePort(kDatabasePort), kDatabasePort);
  // The search pauses 100 ms after a busy port, so a limit of 80 ms fails if even one pause
  // happens.
  EXPECT_LT(msSince(start), 80);
  EXPECT_EQ(Postgre_Port, std::to_string(kDatabasePort));
}

// Trace: 5432 is busy, pause; 5433 is busy, pause; 5434 is free and is returned without a third
// pause.
TEST_F(PortSearch, SkipsListeningPortsWithAPauseEach) {
  auto first = Listener::Open(kDatabasePort);
  auto second = Listener::Open(kDatabasePort + 1);
  ASSERT_TRUE(first && second);
  const int free = kDatabasePort + 2;
  Postgre_Port = "";
  auto start = Clock::now();
  EXPECT_EQ(findAvailablePort(kDatabasePort), free);
  EXPECT_GE(msSince(start), 200);  // one 100 ms pause per busy port
  EXPECT_EQ(Postgre_Port, std::to_string(free));
  // Both listeners are still in scope here, so the probe alone must tell the held port from the
  // free one.
  EXPECT_FALSE(bPortAvailable(kDatabasePort));
  EXPECT_TRUE(bPortAvailable(free));
}

// After the one failed probe and its pause the port becomes 65536, the loop ends and -1 comes
// back. Postgre_Port is assigned only when a port is found, so the old text stays.
TEST_F(PortSearch, BusyLastPortGivesUpAndKeepsThePreviousValue) {
  auto last = Listener::Open(65535);
  ASSERT_TRUE(last);
  Postgre_Port = "5432";
  auto start = Clock::now();
  EXPECT_EQ(findAvailablePort(65535), -1);
  EXPECT_GE(msSince(start), 100);
  EXPECT_EQ(Postgre_Port, "5432");
}

// 65536 already fails the loop condition, so there is neither a probe nor a pause.
TEST_F(PortSearch, StartAboveTheRangeFailsAtOnce) {
  Postgre_Port = "5432";
  auto start = Clock::now();
  EXPECT_EQ(findAvailablePort(65536), -1);
  EXPECT_LT(msSince(start), 50);
  EXPECT_EQ(Postgre_Port, "5432");
}

// A listener that never accepts and whose queue is full drops further handshakes, so a
// connection attempt would hang; the server could not bind the port all the same, and
// the bind on the wildcard address says so at once.
TEST_F(PortProbe, ListenerThatNeverAcceptsIsTakenWithoutWaiting) {
  // A backlog of 0 leaves hardly any room for completed connections, so the four attempts below
  // are enough to fill the queue.
  auto stuck = Listener::Open(0, 0);
  ASSERT_TRUE(stuck);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because an attempt that the full queue drops would otherwise hang the test in
    // connect.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(stuck->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The descriptors stay open until the probe has been timed; closing them earlier could change
    // the state of the queue.
    fillers.push_back(fd);
  }
  // Gives the handshakes over loopback time to settle before the probe is measured.
  usleep(50 * 1000);
  auto start = Clock::now();
  const bool available = bPortAvailable(stuck->port());
  const auto elapsed = msSince(start);
  for (int fd : fillers) ::close(fd);
  EXPECT_FALSE(available);
  // The connect probe polls for up to 100 ms. Staying under 95 ms shows that the answer came from
  // the bind and not from that wait.
  EXPECT_LT(elapsed, 95);
}

// The database server listens on every address: a listener that another account opened
// on one address alone keeps it from binding the port, though a connection to 127.0.0.1
// never reaches that listener.
struct HeldCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // A colon marks an IPv6 address, the one kind whose failed bind skips the case.
  const char* address;
};

class HeldPort : public testing_support::OwnNetworkTest,
                 public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldPort, IsTakenAndTheSearchMovesOn) {
  const int port = kDatabasePort;
  testing_support::AddressListener held(GetParam().address, port);
  // Only a missing IPv6 loopback excuses a failed bind; for an IPv4 address the assertion below
  // fails the case.
  if (!held.bound() && std::string(GetParam().address).find(':') != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  ASSERT_TRUE(held.bound());
  EXPECT_FALSE(WildcardBindable(port));
  EXPECT_FALSE(bPortAvailable(port));
  Postgre_Port = "";
  EXPECT_EQ(findAvailablePort(port), port + 1);
  EXPECT_EQ(Postgre_Port, std::to_string(port + 1));
}

INSTANTIATE_TEST_SUITE_P(Listeners, HeldPort,
                         testing::Values(HeldCase{"AnotherLoopbackAddressAlone", "127.0.0.2"},
                                         HeldCase{"IPv6LoopbackAlone", "::1"},
                                         HeldCase{"IPv4Loopback", "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Connections of an earlier run that linger in TIME_WAIT on the port hold no listener: the
// server, which sets SO_REUSEADDR, binds the port all the same, and so does the probe.
TEST_F(PortProbe, ConnectionsInTimeWaitDoNotCount) {
  // Declared outside the block because the listener must be closed before the probes run, leaving
  // only the lingering connection on this port.
  int port = 0;
  {
    testing_support::AddressListener listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.bound());
    port = listener.port();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the backlog, so one thread can connect first and
    // accept afterwards.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int served = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    // The server's end closes first, so it is the one left in TIME_WAIT, on the port.
    ::close(served);
    // Reading 0 bytes shows that the server's close has reached the client. Closing the client
    // before that could put both ends in a simultaneous close and blur which one lingers.
    char byte;
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
  }
  // "sl local remote state ...": the local address 127.0.0.1 in this machine's byte order.
  std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  // The address is printed as a raw integer in network order, 0100007F on a little-endian machine,
  // while the port is in host order: 5432 would print as 1538.
  const std::string local = fmt::format("{:08X}:{:04X}", loopback, port);
  bool lingering = false;
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string sl, address, remote, state;
    fields >> sl >> address >> remote >> state;
    lingering = lingering || (address == local && state == "06");  // TIME_WAIT
  }
  // Without this check the expectations below would also pass on a port with no lingering
  // connection and prove nothing.
  ASSERT_TRUE(lingering) << "no connection of port " << port << " in TIME_WAIT";
  EXPECT_TRUE(WildcardBindable(port));
  EXPECT_TRUE(bPortAvailable(port));
}

InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {.ipNet = true, .ip = {a, b, c, d}};
}
// The 16-byte form ::ffff:a.b.c.d, of which usableIPv4 checks the first 12 bytes and uses the last
// four.
InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {.ipNet = true, .ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}};
}
// fe80::1, whose first bytes differ from the mapped prefix, so it yields no IPv4 address.
InterfaceAddress v6() {
  return {.ipNet = true, .ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
}
NetInterface up(std::string name, std::vector<InterfaceAddress> addresses) {
  return {.name = std::move(name), .up = true, .addresses = std::move(addresses)};
}

// One listing and the address expected from it. The order of the interfaces matters, since the
// first usable address is the fallback when no name is preferred.
struct ChoiceCase {
  const char* name;
  std::vector<NetInterface> interfaces;
  std::string want;  // empty: the "nothing found" error
};

class AddressChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(AddressChoice, PicksThePreferredOrFirstUsableAddress) {
  const auto& c = GetParam();
  auto got = net::chooseLocalIPv4(InterfaceListing{c.interfaces});
  if (c.want.empty()) {
    EXPECT_EQ(got.address, "");
    EXPECT_EQ(got.err.message(), "no non-loopback IPv4 address found");
  } else {
    EXPECT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.address, c.want);
  }
}

// This and the two helpers after it take an interface by value, change one trait and return it, so
// they can wrap up(...) inside a table entry.
NetInterface down(NetInterface i) {
  i.up = false;
  return i;
}
NetInterface loopback(NetInterface i) {
  i.loopback = true;
  return i;
}
// The addresses stay in place, so only the error can make the choice pass over the interface.
NetInterface unlisted(NetInterface i) {
  i.addressErr = Error::New("route ip+net: no such network interface");
  return i;
}

INSTANTIATE_TEST_SUITE_P(
    Listings, AddressChoice,
    testing::Values(
        ChoiceCase{"PreferredNameBeatsEarlierCandidate",
                   {up("vEthernet (Default Switch)", {v4(172, 20, 0, 1)}),
                    up("Ethernet 2", {v4(192, 168, 1, 10)})},
                   "192.168.1.10"},
        ChoiceCase{"OnlyUnpreferredGivesItsFirstAddress",
                   {up("vEthernet (Default Switch)", {v4(172, 20, 0, 1), v4(172, 20, 0, 2)})},
                   "172.20.0.1"},
        ChoiceCase{"DownWifiIsIgnored",
                   {down(up("Wi-Fi", {v4(10, 0, 0, 5)})), up("docker0", {v4(172, 17, 0, 1)})},
                   "172.17.0.1"},
        ChoiceCase{"LoopbackFlagAndLoopbackAddressContributeNothing",
                   {loopback(up("lo", {v4(10, 1, 1, 1)})), up("eth0", {v4(127, 0, 0, 1)})},
                   ""},
        ChoiceCase{"IPv6BeforeIPv4IsSkipped", {up("eth0", {v6(), v4(10, 77, 0, 2)})}, "10.77.0.2"},
        ChoiceCase{
            "MappedFormPrintsAsFourBytes", {up("wlan0", {mapped(192, 168, 5, 7)})}, "192.168.5.7"},
        ChoiceCase{"MappedLoopbackIsSkipped", {up("eth1", {mapped(127, 0, 0, 1)})}, ""},
        ChoiceCase{"LowerCaseEthernetMatchesEth",
                   {up("virbr0", {v4(192, 168, 122, 1)}), up("ethernet0", {v4(10, 2, 0, 3)})},
                   "10.2.0.3"},
        ChoiceCase{"UpperCaseEthIsOnlyTheFallback",
                   {up("ETH0", {v4(10, 3, 0, 1)}), up("br0", {v4(10, 4, 0, 1)})},
                   "10.3.0.1"},
        ChoiceCase{"EnPrefixIsPreferred",
                   {up("br0", {v4(10, 4, 0, 1)}), up("enp3s0", {v4(10, 5, 0, 9)})},
                   "10.5.0.9"},
        ChoiceCase{"NonNetworkAndAbsentAddressesAreSkipped",
                   {up("eth0", {InterfaceAddress{.ipNet = false, .ip = {10, 9, 9, 9}},
                                InterfaceAddress{.ipNet = true, .ip = {}}, v4(10, 9, 9, 8)})},
                   "10.9.9.8"},
        ChoiceCase{"UnlistableAddressesSkipTheInterface",
                   {unlisted(up("eth0", {v4(10, 6, 0, 1)})), up("tun0", {v4(10, 7, 0, 1)})},
                   "10.7.0.1"},
        ChoiceCase{"OnlyIPv6", {up("eth0", {v6()})}, ""}, ChoiceCase{"NoInterfaces", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalAddress, ListingErrorComesBackUnchanged) {
  const Error listingErr = Error::New("route ip+net: netlinkrib: permission denied");
  Util::TheSystem().listInterfaces = [&] { return InterfaceListing{listingErr}; };
  auto got = getLocalIPv4();
  // Reset before the checks: the lambda refers to a local of this test, and later cases need the
  // system's own listing.
  Util::TheSystem().listInterfaces = nullptr;
  EXPECT_EQ(got.address, "");
  EXPECT_TRUE(got.err.Is(listingErr));
}

TEST(LocalAddress, SystemListingShowsTheLoopbackInterface) {
  auto listing = net::listInterfaces();
  ASSERT_TRUE(listing.ok()) << listing.err().message();
  ASSERT_FALSE(listing->empty());
  const auto& lo = listing->front();  // index 1 on Linux
  EXPECT_EQ(lo.name, "lo");
  EXPECT_TRUE(lo.up);
  EXPECT_TRUE(lo.loopback);
  bool has127 = false;
  for (const auto& a : lo.addresses) {
    has127 = has127 || a.ip == std::vector<std::uint8_t>{127, 0, 0, 1};
  }
  EXPECT_TRUE(has127);
  // Each interface appears once.
  for (size_t i = 0; i < listing->size(); ++i) {
    for (size_t j = i + 1; j < listing->size(); ++j) {
      EXPECT_NE((*listing)[i].name, (*listing)[j].name);
    }
  }
}

// The system's listing, read in a network namespace of the test's own (a forked child
// enters it), with a labelled second address and an IPv6 address on a veth.
TEST(LocalAddress, SystemListingInAPrivateNetworkNamespace) {
  // Creating the namespace and configuring links in it both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const testing_support::ChildReport child = testing_support::InChild(
      [] {
        // peer9 is deliberately left down, and nodad skips duplicate address detection for the
        // IPv6 address. The label eth9:a tests that listInterfaces files such an address under
        // eth9.
        const int rc = std::system(
            "ip link set lo up && ip link add eth9 type veth peer name peer9 && "
            "ip link set eth9 up && ip addr add 10.88.0.1/24 dev eth9 && "
            "ip addr add 10.88.0.7/24 dev eth9 label eth9:a && "
            "ip -6 addr add fd00::1/64 dev eth9 nodad");
        // The "child: " prefix marks a failed setup; the parent looks for it before it reads the
        // report.
        if (rc != 0) return std::string("child: ip: status ") + std::to_string(rc);
        std::string report;
        // A failed listing counts as empty, which leaves only the "chosen" line and fails the
        // parent's check on the number of lines.
        for (const auto& iface : net::listInterfaces().value_or({})) {
          report += fmt::format("{} up={} lo={}", iface.name, iface.up, iface.loopback);
          // Address sizes come first and the IPv4 texts of eth9 last, so the parent can check the
          // start and the end of the line separately.
          for (const auto& a : iface.addresses) report += fmt::format(" {}", a.ip.size());
          if (iface.name == "eth9") {
            for (const auto& a : iface.addresses) {
              if (a.ip.size() == 4)
                report += fmt::format(" {}.{}.{}.{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
            }
          }
          report += "\n";
        }
        report += "chosen " + getLocalIPv4().address + "\n";
        return report;
      },
      {.unshare = CLONE_NEWNET});
  ASSERT_TRUE(child.ended) << child.text;
  ASSERT_FALSE(child.text.starts_with("child: ")) << child.text;
  const std::string& report = child.text;

  std::istringstream lines(report);
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  for (std::string line; std::getline(lines, line);) {
    const auto name = line.substr(0, line.find(' '));
    order.push_back(name);
    byName[name] = line;
  }
  // lo, eth9, peer9 and the "chosen" line make four; the kernel may add further interfaces to a
  // new namespace.
  ASSERT_GE(order.size(), 4u) << report;
  EXPECT_EQ(order.front(), "lo");
  EXPECT_EQ(byName["lo"], "lo up=true lo=true 4 16") << report;
  EXPECT_EQ(byName.count("eth9:a"), 0u) << report;
  // Both IPv4 addresses, the labelled one included, then the IPv6 ones.
  EXPECT_TRUE(byName["eth9"].starts_with("eth9 up=true lo=false 4 4 16")) << report;
  // Only the start and end of the line are compared, because the kernel may add a link-local IPv6
  // address, and so another 16, in between.
  EXPECT_TRUE(byName["eth9"].ends_with(" 10.88.0.1 10.88.0.7")) << report;
  EXPECT_TRUE(byName["peer9"].starts_with("peer9 up=false lo=false")) << report;
  EXPECT_EQ(order.back(), "chosen");
  // lo is skipped as loopback, and eth9 has a preferred prefix, so its first IPv4 address wins
  // over the labelled 10.88.0.7.
  EXPECT_EQ(byName["chosen"], "chosen 10.88.0.1");
}

}  // namespace
}  // namespace Util
