#include "pkg/Util/halvernInstaller/readiness.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace Util {

namespace {

constexpr int kMaxRedirects = 10;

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
  if (startsWithNoCase(url, "http://") && parseAuthorityAndPath(url.substr(7), t)) return {};
  return Errorf("unsupported address \"{}\"", url);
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
  httplib::Error error = httplib::Error::Success;
  const auto sock = httplib::detail::create_client_socket("localhost", "", port, AF_UNSPEC, false,
                                                          nullptr, 1, 0, 1, 0, 1, 0, "", error);
  if (sock == INVALID_SOCKET) return true;
  httplib::detail::close_socket(sock);
  return false;
}

HttpAnswer httpGet(const std::string& url, std::chrono::milliseconds timeout) {
  Target target;
  if (auto err = parseUrl(url, target)) return {0, err};
  const auto sec = static_cast<time_t>(timeout.count() / 1000);
  const auto usec = static_cast<time_t>(timeout.count() % 1000 * 1000);

  for (int redirects = 0;; ++redirects) {
    // A client of its own per hop: a redirect may lead to another host or port. The
    // library never reads proxy settings from the environment.
    httplib::Client client(target.host, target.port);
    client.set_connection_timeout(sec, usec);
    client.set_read_timeout(sec, usec);
    client.set_write_timeout(sec, usec);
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
      return {status, Errorf("Get \"{}\": {}", url, err)};
    }
    target = next;
  }
}

}  // namespace Util
