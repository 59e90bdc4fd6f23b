#include "pkg/Util/halvernInstaller/numeric_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace Util {
namespace {

// "family address port", e.g. "6 ::1 8092" or "4 127.0.0.1 8092".
std::string describe(const sockaddr* sa) {
  // INET6_ADDRSTRLEN holds the longest text of either family with its terminator.
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return "4 " + std::string(text) + " " + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "6 " + std::string(text) + " " + std::to_string(ntohs(in6->sin6_port));
}

// An empty want means that the host must give no address at all.
struct HostCase {
  const char* host;
  std::vector<std::string> want;
};

TEST(HostAddresses, NumericAddressesAndLocalhostOnly) {
  const HostCase cases[] = {
      {"127.0.0.1", {"4 127.0.0.1 8092"}},
      {"10.77.3.2", {"4 10.77.3.2 8092"}},
      {"::1", {"6 ::1 8092"}},
      {"fd00::2", {"6 fd00::2 8092"}},
      {"localhost", {"6 ::1 8092", "4 127.0.0.1 8092"}},
      {"LocalHost", {"6 ::1 8092", "4 127.0.0.1 8092"}},
      // Names are never looked up, whatever /etc/hosts or DNS would say.
      {"localhost.localdomain", {}},
      {"halvern.invalid", {}},
      {"", {}},
      {"127.1", {}},
      {" 127.0.0.1", {}},
      {"[::1]", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : HostAddresses(c.host, 8092)) {
      got.push_back(describe(reinterpret_cast<const sockaddr*>(&a.storage)));
      // The length must be that of the family's own struct, since it is what a caller hands to
      // connect along with the storage.
      EXPECT_EQ(a.length, a.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    EXPECT_EQ(got, c.want) << c.host;
  }
}

// A null node or service stands for a missing argument; rows with a non-zero rc expect an empty
// want.
struct ResolverCase {
  const char* node;
  const char* service;
  int family;
  int flags;
  int rc;
  std::vector<std::string> want;
};

TEST(StaticGetaddrinfo, AnswersAsTheCLibraryDoesForNumbersAndRefusesNames) {
  const ResolverCase cases[] = {
      {"127.0.0.1", "8092", AF_UNSPEC, 0, 0, {"4 127.0.0.1 8092"}},
      {"::1", "80", AF_UNSPEC, AI_NUMERICHOST, 0, {"6 ::1 80"}},
      {"127.0.0.1", nullptr, AF_UNSPEC, 0, 0, {"4 127.0.0.1 0"}},
      {"localhost", "5432", AF_UNSPEC, 0, 0, {"6 ::1 5432", "4 127.0.0.1 5432"}},
      {"localhost", "5432", AF_INET, 0, 0, {"4 127.0.0.1 5432"}},
      {"localhost", "5432", AF_UNSPEC, AI_NUMERICHOST, EAI_NONAME, {}},
      {"::1", "80", AF_INET, 0, EAI_NONAME, {}},
      {"halvern.invalid", "80", AF_UNSPEC, 0, EAI_NONAME, {}},
      {"127.0.0.1", "http", AF_UNSPEC, 0, EAI_SERVICE, {}},
      {"127.0.0.1", "65536", AF_UNSPEC, 0, EAI_SERVICE, {}},
      {"127.0.0.1", "", AF_UNSPEC, 0, EAI_SERVICE, {}},
      {"127.0.0.1", "80", AF_UNIX, 0, EAI_FAMILY, {}},
      {nullptr, "0", AF_UNSPEC, AI_PASSIVE, 0, {"4 0.0.0.0 0", "6 :: 0"}},
      {nullptr, "8092", AF_INET6, 0, 0, {"6 ::1 8092"}},
      {nullptr, nullptr, AF_UNSPEC, AI_PASSIVE, EAI_NONAME, {}},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be appended to a std::string, so "(none)" takes its place. Flags are
    // not part of the label: the two "localhost" rows with AF_UNSPEC print alike.
    const std::string label = std::string(c.node ? c.node : "(none)") + " " +
                              (c.service ? c.service : "(none)") + " " + std::to_string(c.family);
    addrinfo hints{};
    hints.ai_family = c.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = c.flags;
    addrinfo* list = reinterpret_cast<addrinfo*>(&hints);  // must be reset on failure too
    EXPECT_EQ(__wrap_getaddrinfo(c.node, c.service, &hints, &list), c.rc) << label;
    std::vector<std::string> got;
    // After a refused call list is null, so got stays empty and matches the row's want.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      got.push_back(describe(ai->ai_addr));
      // A caller may create its socket from ai_family and connect with ai_addr, so the two must
      // agree.
      EXPECT_EQ(ai->ai_family, ai->ai_addr->sa_family) << label;
      EXPECT_EQ(ai->ai_socktype, SOCK_STREAM) << label;
    }
    EXPECT_EQ(got, c.want) << label;
    // Also runs for the refused rows, where the null list makes it do nothing.
    __wrap_freeaddrinfo(list);
  }
}

}  // namespace
}  // namespace Util
