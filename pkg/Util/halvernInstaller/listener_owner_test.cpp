#include "pkg/Util/halvernInstaller/listener_owner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "pkg/Util/base/process.h"
#include "tests/support/address_listener.h"
#include "tests/support/files.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AddressListener;
using testsupport::ScopedTempDir;

// A real program left running, as the installer starts the web installer: it listens on
// ADDRESS:PORT (unless ADDRESS is "-"), then touches READY and sleeps.
constexpr char kListenScript[] =
    "import socket, sys, time\n"
    "address, port, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
    "if address != '-':\n"
    "    s = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET)\n"
    "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "    if ':' in address: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
    "    s.bind((address, port)); s.listen(8)\n"
    "open(ready, 'w').close()\n"
    "time.sleep(120)\n";

// The program started and its whole session ended with the test.
class Program {
 public:
  // `viaShell`: started under a shell that runs it as a child of its own, so that the
  // listener is held by a descendant of the started process, not by the process itself.
  Program(const std::string& address, int port, bool viaShell, const fs::path& ready) {
    std::vector<std::string> python = {"/usr/bin/python3",   "-c",          kListenScript, address,
                                       std::to_string(port), ready.string()};
    process::Command c{.program = python[0], .args = {python.begin() + 1, python.end()}};
    if (viaShell) {
      c = process::Command{.program = "/bin/sh",
                           .args = {"-c", "\"$@\" & wait", "sh", python[0], python[1], python[2],
                                    python[3], python[4], python[5]}};
    }
    started_ = process::Start(c);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ready_ = fs::exists(ready);
  }
  ~Program() {
    if (started_.pid <= 0) return;
    // The started program leads a session and process group of its own.
    ::kill(static_cast<pid_t>(-started_.pid), SIGKILL);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (::kill(static_cast<pid_t>(started_.pid), 0) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::int64_t pid() const { return started_.pid; }
  bool ready() const { return !started_.err && started_.pid > 0 && ready_; }

 private:
  process::Started started_;
  bool ready_ = false;
};

struct OwnerCase {
  const char* name;
  const char* programAddress;   // where the started program listens; "-": nowhere
  bool viaShell;                // the listener is held by a child of the started program
  const char* impostorAddress;  // where this test process listens too; nullptr: nowhere
  const char* host;             // the host the web installer is reached at
  bool owned;
};

class ListenerOwner : public testing::TestWithParam<OwnerCase> {};

TEST_P(ListenerOwner, OnlyTheStartedProgramOrItsChildrenOwnTheListener) {
  const OwnerCase& c = GetParam();
  ScopedTempDir dir;
  const int port = testing_support::FreeWildcardPort();
  ASSERT_GT(port, 0);
  // The test process's listener goes first, as an impostor's would be there before the
  // web installer; the program's own then shares the port on another address.
  std::optional<AddressListener> impostor;
  if (c.impostorAddress) {
    impostor.emplace(c.impostorAddress, port);
    ASSERT_TRUE(impostor->bound());
  }
  Program program(c.programAddress, port, c.viaShell, dir.path() / "ready");
  ASSERT_TRUE(program.ready()) << "the program did not start listening";

  const Error err = CheckListenerOwner(program.pid(), c.host, port);
  EXPECT_EQ(err.ok(), c.owned) << err.message();
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerOwner,
    testing::Values(
        OwnerCase{"ProgramOnTheWildcard", "::", false, nullptr, "127.0.0.2", true},
        OwnerCase{"ProgramOnTheWildcardReachedAtLocalhost", "::", false, nullptr, "localhost",
                  true},
        OwnerCase{"ChildOfTheProgramOnTheWildcard", "::", true, nullptr, "127.0.0.1", true},
        OwnerCase{"ProgramOnTheIPv4WildcardOnly", "0.0.0.0", false, nullptr, "127.0.0.2", true},
        OwnerCase{"ProgramOnTheHostAddress", "127.0.0.2", false, nullptr, "127.0.0.2", true},
        OwnerCase{"ProgramOnTheHostAddressMapped", "::ffff:127.0.0.2", false, nullptr, "127.0.0.2",
                  true},
        OwnerCase{"ProgramOnAnotherAddressAlone", "127.0.0.1", false, nullptr, "127.0.0.2", false},
        OwnerCase{"AnotherProcessOnTheHostAddress", "-", false, "127.0.0.2", "127.0.0.2", false},
        OwnerCase{"AnotherProcessOnTheHostAddressBesideTheProgram", "127.0.0.1", false, "127.0.0.2",
                  "127.0.0.2", false},
        OwnerCase{"AnotherProcessOnAnAddressNotAsked", "127.0.0.2", false, "127.0.0.1", "127.0.0.2",
                  true},
        OwnerCase{"NothingListens", "-", false, nullptr, "127.0.0.2", false}),
    [](const testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

// No process id (the start told none) owns nothing, not even this process's listener.
TEST(ListenerOwnerPid, UnknownProcessOwnsNothing) {
  AddressListener own("127.0.0.1", 0);
  ASSERT_TRUE(own.bound());
  EXPECT_TRUE(CheckListenerOwner(::getpid(), "127.0.0.1", own.port()).ok());
  EXPECT_FALSE(CheckListenerOwner(0, "127.0.0.1", own.port()).ok());
}

}  // namespace
}  // namespace Util
