#include "pkg/Util/halvernInstaller/readiness.h"

#include <gtest/gtest.h>

#include "tests/support/address_listener.h"
#include "tests/support/http_server.h"
#include "tests/support/own_network.h"

namespace Util {
namespace {

using namespace std::chrono_literals;
using testing_support::closedPort;
using testing_support::LoopbackHttpServer;
using testing_support::SilentListener;
using testing_support::StallingServer;
using testing_support::TricklingServer;

// The port probes and the requests run in a network namespace of their own: a port found
// closed (closedPort) stays closed, and a fixed port is free until the case takes it.
class IsPortAvailable : public testing_support::OwnNetworkTest {};
class HttpGet : public testing_support::OwnNetworkTest {};

// "localhost" is both loopback addresses: a listener on either one alone takes the port,
// also on 127.0.0.1 behind the refusal of ::1, which is tried first.
TEST_F(IsPortAvailable, TakenWhenEitherLoopbackAddressAccepts) {
  for (const int family : {AF_INET, AF_INET6}) {
    SilentListener taken(0, family);  // accepting is the kernel's part: a backlog is enough
    ASSERT_TRUE(taken.bound()) << family;
    EXPECT_FALSE(isPortAvailable(taken.port())) << family;
  }
  EXPECT_TRUE(isPortAvailable(closedPort()));
}

// The web installer binds every address: a listener of another account on one address
// alone (127.0.0.2 standing in for the LAN address), which a connection to localhost
// never reaches, keeps it from binding the port, so the port is taken.
TEST_F(IsPortAvailable, TakenWhenHeldOnAnotherAddressAlone) {
  const int port = 8092;  // the web installer's first
  EXPECT_TRUE(isPortAvailable(port));
  testing_support::AddressListener impostor("127.0.0.2", port);
  ASSERT_TRUE(impostor.bound());
  EXPECT_FALSE(isPortAvailable(port));
}

TEST_F(HttpGet, ReportsTheStatusOfTheAnswer) {
  LoopbackHttpServer s;
  s.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ready", "text/plain");
  });
  s.server.Get("/missing",
               [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.server.Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  s.server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.start();
  for (auto [path, want] :
       {std::pair{"", 200}, {"/", 200}, {"/missing", 404}, {"/busy", 503}, {"/empty", 204}}) {
    HttpAnswer a = httpGet(s.url(path), 2s);
    EXPECT_FALSE(a.err) << path << ": " << a.err.message();
    EXPECT_EQ(a.status, want) << path;
  }
}

TEST_F(HttpGet, FollowsUpToTenRedirectsAcrossForms) {
  LoopbackHttpServer other;
  other.server.Get("/home", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("home", "text/plain");
  });
  other.start();
  LoopbackHttpServer s;
  // /hop/N redirects to /hop/N-1 until /hop/0, which leads to the other server.
  s.server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_redirect(other.url("/home"), 307);
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 301);
    }
  });
  s.server.Get("/scheme-relative", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("//127.0.0.1:" + std::to_string(other.port()) + "/home", 302);
  });
  s.server.Get("/relative", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("dir/final", 302);
  });
  s.server.Get("/dir/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "text/plain");
  });
  s.server.Get("/nowhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;  // no Location: the answer itself is final
  });
  s.start();

  // Ten redirects: nine hops on this server and the tenth to the other one.
  HttpAnswer ten = httpGet(s.url("/hop/9"), 2s);
  EXPECT_FALSE(ten.err) << ten.err.message();
  EXPECT_EQ(ten.status, 200);

  HttpAnswer eleven = httpGet(s.url("/hop/10"), 2s);
  EXPECT_EQ(eleven.err.message(), "Get \"" + s.url("/hop/10") + "\": stopped after 10 redirects");

  HttpAnswer relative = httpGet(s.url("/relative"), 2s);
  EXPECT_EQ(relative.status, 200) << relative.err.message();

  HttpAnswer schemeRelative = httpGet(s.url("/scheme-relative"), 2s);
  EXPECT_EQ(schemeRelative.status, 200) << schemeRelative.err.message();

  HttpAnswer noLocation = httpGet(s.url("/nowhere"), 2s);
  EXPECT_FALSE(noLocation.err);
  EXPECT_EQ(noLocation.status, 302);
}

TEST_F(HttpGet, RedirectToAnotherSchemeFails) {
  LoopbackHttpServer s;
  s.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:1/", 302);
  });
  s.start();
  HttpAnswer a = httpGet(s.url("/"), 2s);
  EXPECT_EQ(a.err.message(),
            "Get \"" + s.url("/") + "\": unsupported address \"https://127.0.0.1:1/\"");
}

TEST_F(HttpGet, RefusedConnectionIsAnError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort());
  HttpAnswer a = httpGet(url, 2s);
  EXPECT_EQ(a.err.message(), "Get \"" + url + "\": Connection");
  EXPECT_EQ(a.status, 0);
}

TEST_F(HttpGet, ProxySettingsOfTheEnvironmentAreIgnored) {
  LoopbackHttpServer s;
  s.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ready", "text/plain");
  });
  s.start();
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"})
    ::setenv(name, dead.c_str(), 1);
  HttpAnswer a = httpGet(s.url("/"), 2s);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(a.status, 200) << a.err.message();
}

// The bound covers the whole request: neither a server that dribbles its answer nor a
// chain of slow redirects can stretch it, as a time-out per read or per hop would.
TEST_F(HttpGet, OneDeadlineBoundsTheWholeRequest) {
  SilentListener silent;
  TricklingServer byteASecond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0ms, 1s);
  // Every answer, 700 ms late, leads to the same page again.
  TricklingServer slowLoop("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n",
                           700ms, 0ms);
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds bound;
  };
  for (const Case& c : {
           Case{"silent", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", 1000ms},
           Case{"one header byte a second", byteASecond.url(), 2000ms},
           Case{"slow redirects", slowLoop.url(), 2000ms},
       }) {
    const auto before = std::chrono::steady_clock::now();
    HttpAnswer a = httpGet(c.url, c.bound);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(a.err) << c.name;
    EXPECT_GE(took, c.bound - 100ms) << c.name;
    EXPECT_LT(took, c.bound + 700ms) << c.name;
  }
}

TEST_F(HttpGet, AnAnswerThatComesInTimeIsNotCutShort) {
  // Slow, but within the bound: three redirects of 300 ms each, then the page.
  LoopbackHttpServer s;
  s.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("ready", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    }
  });
  s.start();
  HttpAnswer a = httpGet(s.url("/hop/3"), 3s);
  EXPECT_FALSE(a.err) << a.err.message();
  EXPECT_EQ(a.status, 200);
}

// No name is looked up: a redirect may name localhost, which is loopback, and nothing else.
TEST_F(HttpGet, HostsAreNumericAddressesOrLocalhost) {
  LoopbackHttpServer s;  // on 127.0.0.1 only: ::1 refuses first
  s.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ready", "text/plain");
  });
  s.server.Get("/to-localhost", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://LocalHost:" + std::to_string(s.port()) + "/", 302);
  });
  s.server.Get("/to-a-name", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://halvern.invalid/", 302);
  });
  s.start();

  HttpAnswer local = httpGet(s.url("/to-localhost"), 2s);
  EXPECT_FALSE(local.err) << local.err.message();
  EXPECT_EQ(local.status, 200);
  HttpAnswer direct = httpGet("http://localhost:" + std::to_string(s.port()) + "/", 2s);
  EXPECT_EQ(direct.status, 200) << direct.err.message();

  HttpAnswer named = httpGet(s.url("/to-a-name"), 2s);
  EXPECT_EQ(named.err.message(),
            "Get \"" + s.url("/to-a-name") +
                "\": unsupported address \"http://halvern.invalid/\": the host is neither a "
                "numeric address nor localhost");
  EXPECT_EQ(httpGet("http://halvern.invalid:8092/", 1s).err.message(),
            "unsupported address \"http://halvern.invalid:8092/\": the host is neither a numeric "
            "address nor localhost");
}

TEST_F(HttpGet, ReachesAnIPv6Address) {
  httplib::Server server;
  const int port = server.bind_to_any_port("::1");
  ASSERT_GT(port, 0);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ready", "text/plain");
  });
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  HttpAnswer a = httpGet("http://[::1]:" + std::to_string(port) + "/", 2s);
  server.stop();
  t.join();
  EXPECT_EQ(a.status, 200) << a.err.message();
}

TEST_F(HttpGet, TheBodyIsNeverWaitedFor) {
  // Headers promise a large body that never comes: the status is known without it.
  StallingServer s("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc");
  const auto before = std::chrono::steady_clock::now();
  HttpAnswer a = httpGet("http://127.0.0.1:" + std::to_string(s.port()) + "/", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(a.err) << a.err.message();
  EXPECT_EQ(a.status, 200);
}

TEST_F(HttpGet, AddressesItCannotUseAreErrors) {
  EXPECT_EQ(httpGet("https://127.0.0.1:8092", 1s).err.message(),
            "unsupported address \"https://127.0.0.1:8092\"");
  EXPECT_EQ(httpGet("http://:8092", 1s).err.message(), "unsupported address \"http://:8092\"");
}

}  // namespace
}  // namespace Util
