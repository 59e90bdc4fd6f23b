#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// A listener bound to one address alone, as another local account could open one beside
// the installer: the port probes must see it although a connection to 127.0.0.1 or ::1
// never reaches it. Linux loopback takes all of 127.0.0.0/8, so "127.0.0.2" stands for a
// LAN address without any traffic leaving the machine.
namespace Util::testing_support {

class AddressListener {
 public:
  // `address` written as digits, IPv4 or IPv6; port 0 takes one the system picks.
  // SO_REUSEADDR is set, as an ordinary server sets it; an IPv6 socket is IPv6 only.
  AddressListener(const std::string& address, int port) {
    sockaddr_storage s{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v6;
    } else {
      return;
    }
    fd_ = ::socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (s.ss_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) == 0 && ::listen(fd_, 16) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(s.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  }
  AddressListener(AddressListener&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), bound_(o.bound_), port_(o.port_) {}
  AddressListener(const AddressListener&) = delete;
  AddressListener& operator=(const AddressListener&) = delete;
  ~AddressListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }  // bound and listening
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  int port_ = 0;
};

// An AddressListener held by a process of its own, forked from the test, until the object
// ends: another process than any the test starts, and, with `uid` (the test running as
// root), another account's listener.
class ListenerProcess {
 public:
  ListenerProcess(const std::string& address, int port, std::optional<uid_t> uid = {}) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(3);
      AddressListener listener(address, port);
      const char bound = listener.bound() ? 1 : 0;
      (void)!::write(ready[1], &bound, 1);
      for (;;) ::pause();  // until the test kills it
    }
    ::close(ready[1]);
    char bound = 0;
    bound_ = pid_ > 0 && ::read(ready[0], &bound, 1) == 1 && bound == 1;
    ::close(ready[0]);
  }
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;
  ~ListenerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool bound() const { return bound_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool bound_ = false;
};

}  // namespace Util::testing_support
