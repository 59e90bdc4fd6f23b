#include "pkg/Util/halvernInstaller/readiness.h"

#include <gtest/gtest.h>

#include "pkg/Util/halvernInstaller/http_test_server.h"

namespace Util {
namespace {

using namespace std::chrono_literals;
using testing_support::closedPort;
using testing_support::LoopbackHttpServer;
using testing_support::SilentListener;
using testing_support::StallingServer;

TEST(IsPortAvailable, TakenOnlyWhenSomethingAccepts) {
  SilentListener taken;  // accepting is the kernel's part: a backlog is enough
  EXPECT_FALSE(isPortAvailable(taken.port()));
  EXPECT_TRUE(isPortAvailable(closedPort()));
}

TEST(HttpGet, ReportsTheStatusOfTheAnswer) {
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

TEST(HttpGet, FollowsUpToTenRedirectsAcrossForms) {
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

TEST(HttpGet, RedirectToAnotherSchemeFails) {
  LoopbackHttpServer s;
  s.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:1/", 302);
  });
  s.start();
  HttpAnswer a = httpGet(s.url("/"), 2s);
  EXPECT_EQ(a.err.message(),
            "Get \"" + s.url("/") + "\": unsupported address \"https://127.0.0.1:1/\"");
}

TEST(HttpGet, RefusedConnectionIsAnError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort());
  HttpAnswer a = httpGet(url, 2s);
  EXPECT_EQ(a.err.message(), "Get \"" + url + "\": Connection");
  EXPECT_EQ(a.status, 0);
}

TEST(HttpGet, ProxySettingsOfTheEnvironmentAreIgnored) {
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

TEST(HttpGet, ServerThatNeverAnswersIsCutOffAfterTheTimeout) {
  SilentListener silent;
  const auto before = std::chrono::steady_clock::now();
  HttpAnswer a = httpGet("http://127.0.0.1:" + std::to_string(silent.port()) + "/", 1s);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(a.err);
  EXPECT_EQ(a.status, 0);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpGet, TheBodyIsNeverWaitedFor) {
  // Headers promise a large body that never comes: the status is known without it.
  StallingServer s("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc");
  const auto before = std::chrono::steady_clock::now();
  HttpAnswer a = httpGet("http://127.0.0.1:" + std::to_string(s.port()) + "/", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(a.err) << a.err.message();
  EXPECT_EQ(a.status, 200);
}

TEST(HttpGet, AddressesItCannotUseAreErrors) {
  EXPECT_EQ(httpGet("https://127.0.0.1:8092", 1s).err.message(),
            "unsupported address \"https://127.0.0.1:8092\"");
  EXPECT_EQ(httpGet("http://:8092", 1s).err.message(), "unsupported address \"http://:8092\"");
}

}  // namespace
}  // namespace Util
