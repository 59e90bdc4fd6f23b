#include "pkg/Util/halvernInstaller/readiness.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pkg/Util/halvernInstaller/numeric_resolver.h"
#include "pkg/Util/postgre/network.h"

namespace Util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

// What is left until `deadline` as the seconds and microseconds that the HTTP library's
// socket waits take; zero once it has passed.
struct Wait {
  time_t sec = 0, usec = 0;
};
Wait left(Clock::time_point deadline) {
  const auto us = std::max<std::int64_t>(
      0, std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count());
  return {static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000)};
}

// A non-blocking connect to one address, given up at `deadline`: the connected socket,
// or INVALID_SOCKET. The library's portable socket calls serve both platforms.
socket_t connectOne(const SocketAddress& a, Clock::time_point deadline) {
  const socket_t sock = ::socket(a.family(), SOCK_STREAM, 0);
  if (sock == INVALID_SOCKET) return INVALID_SOCKET;  // for example no IPv6 on this system
  httplib::detail::set_nonblocking(sock, true);
  bool connected = ::connect(sock, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0;
  if (!connected && !httplib::detail::is_connection_error()) {  // in progress
    const Wait w = left(deadline);
    connected =
        httplib::detail::wait_until_socket_is_ready(sock, w.sec, w.usec) == httplib::Error::Success;
  }
  if (connected) return sock;
  httplib::detail::close_socket(sock);
  return INVALID_SOCKET;
}

// Tries the addresses in order until one accepts. Each gets an equal share of the time
// left, so that one that never answers cannot use up the others' time.
socket_t connectFirst(const std::vector<SocketAddress>& addresses, Clock::time_point deadline) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    const auto share = (deadline - Clock::now()) / static_cast<int>(addresses.size() - i);
    const socket_t sock =
        connectOne(addresses[i], Clock::now() + std::max(share, Clock::duration::zero()));
    if (sock != INVALID_SOCKET) return sock;
  }
  return INVALID_SOCKET;
}

// A connected socket read and written under one deadline for the whole exchange, in
// place of the HTTP library's stream, whose time-out starts again with every read.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, Clock::time_point deadline) : sock_(sock), deadline_(deadline) {}

  bool is_readable() const override {
    const Wait w = left(deadline_);
    return begin_ < end_ || httplib::detail::select_read(sock_, w.sec, w.usec) > 0;
  }
  bool is_writable() const override {
    const Wait w = left(deadline_);
    return httplib::detail::select_write(sock_, w.sec, w.usec) > 0;
  }

  // The library reads the status line and headers one byte at a time: they are served
  // from a buffer filled a packet at a time.
  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!is_readable()) return -1;
      const ssize_t n = httplib::detail::read_socket(sock_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  socket_t sock_;
  Clock::time_point deadline_;
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
};

// The HTTP library's client with its own connect and stream: the host is resolved by
// HostAddresses, and connect, write and read share the one deadline.
class DeadlineClient final : public httplib::ClientImpl {
 public:
  DeadlineClient(const std::string& host, int port, Clock::time_point deadline)
      : httplib::ClientImpl(host, port), deadline_(deadline) {}

 protected:
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
    const socket_t sock = connectFirst(HostAddresses(host_, port_), deadline_);
    if (sock == INVALID_SOCKET) {
      error = httplib::Error::Connection;
      return false;
    }
    socket.sock = sock;
    return true;
  }
  bool process_socket(const Socket& socket,
                      std::function<bool(httplib::Stream&)> callback) override {
    DeadlineStream stream(socket.sock, deadline_);
    return callback(stream);
  }

 private:
  Clock::time_point deadline_;
};

struct Target {
  std::string host;
  int port = 80;
  std::string path = "/";
};

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Splits "host[:port]/path?query" (the part after "//"); false when the authority is not
// usable.
bool parseAuthorityAndPath(const std::string& rest, Target& t) {
  const size_t pathStart = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, pathStart);
  t.path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  t.path = t.path.substr(0, t.path.find('#'));
  if (t.path.empty() || t.path[0] != '/') t.path = "/" + t.path;
  if (authority.find('@') != std::string::npos) return false;
  size_t portColon = std::string::npos;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portColon = close + 1;
    }
  } else {
    portColon = authority.rfind(':');
    t.host = authority.substr(0, portColon);
  }
  t.port = 80;
  if (portColon != std::string::npos && portColon + 1 < authority.size()) {
    const std::string digits = authority.substr(portColon + 1);
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
    t.port = std::stoi(digits);
    if (t.port > 65535) return false;
  }
  return !t.host.empty();
}

Error parseUrl(const std::string& url, Target& t) {
  if (!startsWithNoCase(url, "http://") || !parseAuthorityAndPath(url.substr(7), t)) {
    return Errorf("unsupported address \"{}\"", url);
  }
  if (HostAddresses(t.host, t.port).empty()) {
    return Errorf(
        "unsupported address \"{}\": the host is neither a numeric address nor "
        "localhost",
        url);
  }
  return {};
}

// Where a redirect's Location leads from the current target, as a browser reads it.
Error resolveLocation(const Target& from, const std::string& location, Target& to) {
  if (startsWithNoCase(location, "http://") || startsWithNoCase(location, "https://")) {
    return parseUrl(location, to);
  }
  if (location.rfind("//", 0) == 0) return parseUrl("http:" + location, to);
  to = from;
  std::string path = location.substr(0, location.find('#'));
  if (path.empty()) return {};  // a fragment only: the same document
  if (path[0] == '?') {
    path = from.path.substr(0, from.path.find('?')) + path;
  } else if (path[0] != '/') {
    const std::string dir = from.path.substr(0, from.path.find('?'));
    path = dir.substr(0, dir.rfind('/') + 1) + path;
  }
  to.path = path;
  return {};
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool isPortAvailable(int port) {
  if (!WildcardBindable(port)) return false;
  const socket_t sock =
      connectFirst(HostAddresses("localhost", port), Clock::now() + std::chrono::seconds(1));
  if (sock == INVALID_SOCKET) return true;
  httplib::detail::close_socket(sock);
  return false;
}

HttpAnswer httpGet(const std::string& url, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Target target;
  if (auto err = parseUrl(url, target)) return {0, err};

  for (int redirects = 0;; ++redirects) {
    // A client of its own per hop: a redirect may lead to another host or port. The
    // library never reads proxy settings from the environment.
    DeadlineClient client(target.host, target.port, deadline);
    client.set_follow_location(false);

    int status = 0;
    std::string location;
    // Stops the exchange once the headers are in: the body is never read.
    const httplib::ResponseHandler headersOnly = [&](const httplib::Response& res) {
      status = res.status;
      location = res.get_header_value("Location");
      return false;
    };
    const httplib::ContentReceiver noBody = [](const char*, size_t) { return false; };
    const httplib::Result result = client.Get(target.path, headersOnly, noBody);
    if (status == 0) {
      if (result) {
        status = result->status;  // an answer without a body (204) skips the handler
      } else {
        return {0, Errorf("Get \"{}\": {}", url, httplib::to_string(result.error()))};
      }
    }
    if (!isFollowedRedirect(status) || location.empty()) return {status, {}};
    if (redirects == kMaxRedirects) {
      return {status, Errorf("Get \"{}\": stopped after {} redirects", url, kMaxRedirects)};
    }
    Target next;
    if (auto err = resolveLocation(target, location, next)) {
      return {status, Wrapf("Get \"{}\": {}", url, err)};
    }
    target = next;
  }
}

}  // namespace Util
