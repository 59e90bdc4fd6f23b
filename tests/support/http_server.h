#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// Loopback servers for the readiness tests: a real HTTP server, and raw listeners that
// misbehave in ways an HTTP server library would not.
namespace Util::testing_support {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() { port_ = server.bind_to_any_port("127.0.0.1"); }
  // On `host` alone (digits) at `port`, with SO_REUSEADDR as an ordinary server sets it
  // and nothing more; port() is -1 when it cannot be bound.
  LoopbackHttpServer(const std::string& host, int port) : host_(host) {
    server.set_socket_options([](socket_t sock) {
      const int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    port_ = server.bind_to_port(host, port) ? port : -1;
  }
  ~LoopbackHttpServer() { stop(); }
  // Serves from a thread of its own; nothing when the port could not be bound, where the
  // server would never run and a wait for it would never end.
  void start() {
    if (port_ < 0) return;
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void stop() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  httplib::Server server;

 private:
  std::string host_ = "127.0.0.1";
  int port_ = -1;
  std::thread thread_;
};

// A listening socket on 127.0.0.1 (or on ::1 alone) that never accepts: the kernel
// completes connections and nothing ever answers.
class SilentListener {
 public:
  // On the given port, or on one the system picks.
  explicit SilentListener(int port = 0, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage s{};
    socklen_t len;
    if (family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) == 0;
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  int port_ = 0;
};

// Joins a thread that may still wait in accept on `listener`: a connection of our own
// wakes it should nobody have connected.
inline void joinAcceptingThread(std::thread& thread, const SilentListener& listener) {
  const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(listener.port()));
  ::connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
  thread.join();
  ::close(wake);
}

// Accepts one connection, reads the request, writes `reply` and then holds the connection
// open without writing more until it is destroyed.
class StallingServer {
 public:
  explicit StallingServer(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, reply_.data(), reply_.size());
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(c);
    });
  }
  ~StallingServer() {
    done_ = true;
    joinAcceptingThread(thread_, listener_);
  }
  int port() const { return listener_.port(); }

 private:
  SilentListener listener_;
  std::string reply_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Answers each connection in turn with `reply`: after `delay`, then one byte every
// `pause` (all at once when `pause` is zero), and closes it. Stops between two bytes once
// destroyed.
class TricklingServer {
 public:
  TricklingServer(std::string reply, std::chrono::milliseconds delay,
                  std::chrono::milliseconds pause)
      : reply_(std::move(reply)), delay_(delay), pause_(pause) {
    thread_ = std::thread([this] {
      while (!done_) {
        const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        bool open = sleepUnlessDone(delay_);
        for (size_t i = 0; open && i < reply_.size();) {
          const size_t n = pause_.count() == 0 ? reply_.size() - i : 1;
          // A client that gave up has closed its end: no SIGPIPE for the test.
          (void)!::send(c, reply_.data() + i, n, MSG_NOSIGNAL);
          i += n;
          if (i < reply_.size()) open = sleepUnlessDone(pause_);
        }
        ::close(c);
      }
    });
  }
  ~TricklingServer() {
    done_ = true;
    joinAcceptingThread(thread_, listener_);
  }
  int port() const { return listener_.port(); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  bool sleepUnlessDone(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!done_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !done_;
  }

  SilentListener listener_;
  std::string reply_;
  std::chrono::milliseconds delay_, pause_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released). It stays closed
// only in a network namespace of the test's own (own_network.h): on the machine's, another
// program may take it the moment it is released.
inline int closedPort() {
  SilentListener l;
  return l.port();
}

}  // namespace Util::testing_support
