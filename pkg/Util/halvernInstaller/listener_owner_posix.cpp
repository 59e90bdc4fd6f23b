// Who holds a listening socket, read from /proc: the kernel's socket tables
// (/proc/net/tcp and tcp6) give each listening socket's address and inode, and a
// process's open files (/proc/<pid>/fd) link to "socket:[<inode>]" for each socket it holds.
// The tables also give each socket's owner, the account that made it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "pkg/Util/halvernInstaller/listener_owner.h"
#include "pkg/Util/halvernInstaller/numeric_resolver.h"

namespace Util {
namespace {

using Address = std::array<std::uint8_t, 16>;  // IPv4 in the first four bytes

constexpr char kListen[] = "0A";  // the kernel's TCP_LISTEN, as the tables print it

struct Listening {
  bool v6 = false;
  Address address{};
  std::uint64_t inode = 0;
  std::uint64_t uid = 0;  // the socket's owner
};

// The bytes of an address as the tables print it: each group of eight hex digits is one
// 32-bit word of the address in the machine's own byte order.
bool parseAddress(const std::string& hex, Address& out) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  out = {};
  for (size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    for (size_t i = word * 8; i < word * 8 + 8; ++i) {
      const char c = hex[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return false;
      }
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    std::memcpy(out.data() + word * 4, &value, 4);
  }
  return true;
}

// The listening sockets on `port` in one table ("sl local remote st ... uid timeout
// inode" a line, after a heading).
void readTable(const char* path, bool v6, int port, std::vector<Listening>& found) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, timeout;
    Listening l{.v6 = v6};
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> l.uid >>
          timeout >> l.inode)) {
      continue;
    }
    const size_t colon = local.find(':');
    if (state != kListen || colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (!parseAddress(local.substr(0, colon), l.address)) continue;
    found.push_back(l);
  }
}

// Whether a connection to `a` may reach a socket listening on `l`: a wildcard address, the
// same address, or for IPv4 the same address mapped into an IPv6 socket's. A wildcard
// socket that could not take the connection (of the other family, or IPv6 only) counts
// as well: that only asks more of the check.
bool reaches(const SocketAddress& a, const Listening& l) {
  static constexpr Address kAny{};
  if (l.address == kAny) return true;
  Address want{};
  if (a.family() == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a.storage);
    if (!l.v6) {
      std::memcpy(want.data(), &in.sin_addr, 4);
      return l.address == want;
    }
    want[10] = want[11] = 0xff;
    std::memcpy(want.data() + 12, &in.sin_addr, 4);
    return l.address == want;
  }
  if (a.family() == AF_INET6 && l.v6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a.storage);
    std::memcpy(want.data(), &in6.sin6_addr, 16);
    return l.address == want;
  }
  return false;
}

// Each process's parent, from /proc/<pid>/stat ("pid (name) state ppid ..."; the name may
// hold blanks and parentheses, so the fields are read after the last ")").
std::multimap<std::int64_t, std::int64_t> childrenByParent() {
  std::multimap<std::int64_t, std::int64_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long long pid = std::strtoll(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    // One line, read through the stream: a process that ends between the open and the read
    // fails the read (ESRCH), which the stream reports as an empty line, not an exception.
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long long ppid = 0;
    if (rest >> state >> ppid) children.emplace(ppid, pid);
  }
  ::closedir(proc);
  return children;
}

// `pid` and all its descendants.
std::set<std::int64_t> processTree(std::int64_t pid) {
  const auto children = childrenByParent();
  std::set<std::int64_t> tree{pid};
  std::vector<std::int64_t> pending{pid};
  while (!pending.empty()) {
    const std::int64_t parent = pending.back();
    pending.pop_back();
    const auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      if (tree.insert(it->second).second) pending.push_back(it->second);
    }
  }
  return tree;
}

// The inodes of the sockets that process `pid` holds open; none when its files cannot be
// read (it has ended, or it is not ours to look into).
std::set<std::uint64_t> socketInodes(std::int64_t pid) {
  std::set<std::uint64_t> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return inodes;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    char tail = 0;
    if (std::sscanf(target, "socket:[%llu%c", &inode, &tail) == 2 && tail == ']') {
      inodes.insert(inode);
    }
  }
  ::closedir(fds);
  return inodes;
}

// Fails when `pid`, a child of the installer, has ended; asked without reaping it, as a
// zombie keeps its id from every other process. Fails too when `pid` is no child of the
// installer (the installer itself aside): nothing then keeps that id from being taken again.
Error checkRunning(std::int64_t pid, const std::string& host, int port) {
  if (pid == ::getpid()) return {};
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    return Errorf("process {} is not a child of the installer; its id may name another process",
                  pid);
  }
  if (info.si_pid != 0) {
    return Errorf("process {} has ended: nothing listening on port {} for {} is its own", pid, port,
                  host);
  }
  return {};
}

}  // namespace

Error CheckListenerOwner(std::int64_t pid, const std::string& host, int port) {
  if (pid <= 0) return Error::New("the web installer's process id is not known");
  const std::vector<SocketAddress> addresses = HostAddresses(host, port);
  if (addresses.empty()) return Errorf("{} is not a numeric address", host);

  std::vector<Listening> listening;
  readTable("/proc/net/tcp", false, port, listening);
  readTable("/proc/net/tcp6", true, port, listening);
  std::set<std::uint64_t> wanted;
  const std::uint64_t ownUid = ::geteuid();
  std::optional<std::uint64_t> otherUid;  // the first listener of another account
  for (const Listening& l : listening) {
    for (const SocketAddress& a : addresses) {
      if (!reaches(a, l)) continue;
      // The web installer runs as the installer's own user: a socket of another account
      // is not its own, whoever holds it now.
      if (l.uid != ownUid && !otherUid) otherUid = l.uid;
      wanted.insert(l.inode);
    }
  }
  const std::string other =
      otherUid ? fmt::format("held by a listener of uid {}, not of the installer's uid {}",
                             *otherUid, ownUid)
               : "";
  // An ended process listens nowhere; the account that holds its port is named all the same.
  if (auto err = checkRunning(pid, host, port)) {
    if (otherUid) return Errorf("{}; the port is {}", err.message(), other);
    return err;
  }
  if (otherUid) return Errorf("port {} for {} is {}", port, host, other);
  if (wanted.empty()) return Errorf("nothing listens for {} on port {}", host, port);

  for (std::int64_t member : processTree(pid)) {
    for (std::uint64_t inode : socketInodes(member)) wanted.erase(inode);
  }
  if (!wanted.empty()) {
    return Errorf("port {} for {} is held by a listener outside process {} and its children", port,
                  host, pid);
  }
  return {};
}

}  // namespace Util
