#include "pkg/Util/halvernInstaller/listener_owner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "pkg/Util/base/process.h"
#include "tests/support/address_listener.h"
#include "tests/support/files.h"
#include "tests/support/own_network.h"
#include "tests/support/started.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AddressListener;
using testing_support::EndedUnreaped;
using testing_support::ListenerProcess;
using testing_support::ProcessState;
using testing_support::WaitEndedUnreaped;
using testing_support::WaitGone;
using Util::testing_support::ScopedTempDir;

// The account the tests run listeners as besides their own: "nobody" (they run as root).
constexpr uid_t kAnotherUid = 65534;

// The port the listeners of a case share: the web installer's first. Those cases run in a
// network namespace of their own (OwnNetworkTest), where nothing else listens on it, so
// "nothing listens" and "held by another" are only ever what the case itself set up.
constexpr int kPort = 8092;

// A real program left running, as the installer starts the web installer: it listens on
// ADDRESS:PORT (unless ADDRESS is "-"), then touches READY and sleeps. Given a fifth
// argument UID, it becomes that account first.
constexpr char kListenScript[] =
    "import os, socket, sys, time\n"
    "address, port, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
    "if len(sys.argv) > 4: os.setgid(int(sys.argv[4])); os.setuid(int(sys.argv[4]))\n"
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
  // `asUid`: the program becomes that account before it listens.
  Program(const std::string& address, int port, bool viaShell, const fs::path& ready,
          std::optional<uid_t> asUid = {}) {
    std::vector<std::string> python = {"/usr/bin/python3",   "-c",          kListenScript, address,
                                       std::to_string(port), ready.string()};
    if (asUid) python.push_back(std::to_string(*asUid));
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
    if (started_.value_or(0) <= 0) return;
    // The started program leads a session and process group of its own, and is this
    // test's child, never reaped by process::Start.
    ::kill(static_cast<pid_t>(-*started_), SIGKILL);
    WaitGone(static_cast<pid_t>(*started_), 5s);
  }
  std::int64_t pid() const { return started_.value_or(0); }
  bool ready() const { return started_ && *started_ > 0 && ready_; }

 private:
  process::Started started_ = Error::New("not started");
  bool ready_ = false;
};

// Who holds the listener a case puts on the port before the program starts.
enum class Impostor {
  TestProcess,     // this test process itself
  AnotherAccount,  // a process of the test running as another account
};

struct OwnerCase {
  const char* name;
  const char* programAddress;   // where the started program listens; "-": nowhere
  bool viaShell;                // the listener is held by a child of the started program
  const char* impostorAddress;  // where another listener is put first; nullptr: nowhere
  const char* host;             // the host the web installer is reached at
  bool owned;
  const char* says = "";  // the refusal, with {port} and {pid}; checked when not empty
  Impostor impostor = Impostor::TestProcess;
  bool programAsAnother = false;  // the started program becomes another account first
};

class ListenerOwner : public testing_support::OwnNetworkTest,
                      public testing::WithParamInterface<OwnerCase> {};

TEST_P(ListenerOwner, OnlyTheStartedProgramOrItsChildrenOwnTheListener) {
  const OwnerCase& c = GetParam();
  // Open to all: a program that became another account touches its READY file here.
  ScopedTempDir dir("halvern-test", fs::perms::all);
  const int port = kPort;
  // The impostor's listener goes first, as an impostor's would be there before the web
  // installer; the program's own then shares the port on another address.
  std::optional<AddressListener> impostor;
  std::optional<ListenerProcess> foreign;
  if (c.impostorAddress && c.impostor == Impostor::TestProcess) {
    impostor.emplace(c.impostorAddress, port);
    ASSERT_TRUE(impostor->bound());
  } else if (c.impostorAddress) {
    foreign.emplace(c.impostorAddress, port, kAnotherUid);
    ASSERT_TRUE(foreign->bound());
  }
  Program program(c.programAddress, port, c.viaShell, dir.path() / "ready",
                  c.programAsAnother ? std::optional<uid_t>(kAnotherUid) : std::nullopt);
  ASSERT_TRUE(program.ready()) << "the program did not start listening";

  const Error err = CheckListenerOwner(program.pid(), c.host, port);
  EXPECT_EQ(err.ok(), c.owned) << err.message();
  if (*c.says) {
    EXPECT_EQ(err.message(), fmt::format(fmt::runtime(c.says), fmt::arg("port", port),
                                         fmt::arg("pid", program.pid())));
  }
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
        OwnerCase{"ProgramOnAnotherAddressAlone", "127.0.0.1", false, nullptr, "127.0.0.2", false,
                  "nothing listens for 127.0.0.2 on port {port}"},
        OwnerCase{"AnotherProcessOnTheHostAddress", "-", false, "127.0.0.2", "127.0.0.2", false,
                  "port {port} for 127.0.0.2 is held by a listener outside process {pid} and its "
                  "children"},
        OwnerCase{"AnotherProcessOnTheHostAddressBesideTheProgram", "127.0.0.1", false, "127.0.0.2",
                  "127.0.0.2", false,
                  "port {port} for 127.0.0.2 is held by a listener outside process {pid} and its "
                  "children"},
        OwnerCase{"AnotherProcessOnAnAddressNotAsked", "127.0.0.2", false, "127.0.0.1", "127.0.0.2",
                  true},
        OwnerCase{"NothingListens", "-", false, nullptr, "127.0.0.2", false,
                  "nothing listens for 127.0.0.2 on port {port}"},
        OwnerCase{"AnotherAccountOnTheHostAddressBesideTheProgram", "127.0.0.1", false, "127.0.0.2",
                  "127.0.0.2", false,
                  "port {port} for 127.0.0.2 is held by a listener of uid 65534, not of the "
                  "installer's uid 0",
                  Impostor::AnotherAccount},
        OwnerCase{"AnotherAccountOnTheHostAddressAlone", "-", false, "127.0.0.2", "127.0.0.2",
                  false,
                  "port {port} for 127.0.0.2 is held by a listener of uid 65534, not of the "
                  "installer's uid 0",
                  Impostor::AnotherAccount},
        OwnerCase{"AnotherAccountOnAnAddressNotAsked", "127.0.0.2", false, "127.0.0.1", "127.0.0.2",
                  true, "", Impostor::AnotherAccount},
        // Held by the started program itself, but made by another account: not its own.
        OwnerCase{"ProgramListeningAsAnotherAccount", "127.0.0.2", false, nullptr, "127.0.0.2",
                  false,
                  "port {port} for 127.0.0.2 is held by a listener of uid 65534, not of the "
                  "installer's uid 0",
                  Impostor::TestProcess, true}),
    [](const testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

// Whether a connection to 127.0.0.2:`port` is taken.
bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  to.sin_addr.s_addr = htonl(0x7f000002);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return taken;
}

// A started program that has ended owns nothing, even while a listener answers on its
// port (held by a process of the installer's uid, or of another account, which is named);
// and the check leaves it a zombie, so that its id stays reserved.
struct EndedCase {
  const char* name;
  std::optional<uid_t> holderUid;  // the listener's account; nullopt: the test's own
  const char* says;                // with {pid} and {port}
};

class ListenerOwnerEnded : public testing_support::OwnNetworkTest,
                           public testing::WithParamInterface<EndedCase> {};

TEST_P(ListenerOwnerEnded, AnEndedProgramOwnsNothingAndStaysUnreaped) {
  const EndedCase& c = GetParam();
  const int port = kPort;
  ListenerProcess holder("127.0.0.2", port, c.holderUid);
  ASSERT_TRUE(holder.bound());
  ASSERT_TRUE(answers(port));
  const process::Started started = process::Start(process::Command{.program = "/bin/true"});
  ASSERT_FALSE(started.err()) << started.err().message();
  const auto pid = static_cast<pid_t>(started.value_or(0));
  ASSERT_TRUE(WaitEndedUnreaped(pid, 10s));

  const Error err = CheckListenerOwner(pid, "127.0.0.2", port);
  EXPECT_EQ(err.message(),
            fmt::format(fmt::runtime(c.says), fmt::arg("pid", pid), fmt::arg("port", port)));
  EXPECT_TRUE(EndedUnreaped(pid));
  EXPECT_EQ(ProcessState(pid), "Z");
  // A second look sees the same: the first reaped nothing.
  EXPECT_EQ(CheckListenerOwner(pid, "127.0.0.2", port).message(), err.message());
  EXPECT_TRUE(WaitGone(pid, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ListenerOwnerEnded,
    testing::Values(
        EndedCase{"OfTheInstallersUid", std::nullopt,
                  "process {pid} has ended: nothing listening on port {port} for 127.0.0.2 is its "
                  "own"},
        EndedCase{"OfAnotherAccount", kAnotherUid,
                  "process {pid} has ended: nothing listening on port {port} for 127.0.0.2 is its "
                  "own; the port is held by a listener of uid 65534, not of the installer's uid "
                  "0"}),
    [](const testing::TestParamInfo<EndedCase>& info) { return info.param.name; });

// A process that is no child of the installer may have ended and had its id taken again:
// its id proves nothing.
TEST(ListenerOwnerNotAChild, AProcessNotStartedByTheInstallerOwnsNothing) {
  AddressListener own("127.0.0.1", 0);
  ASSERT_TRUE(own.bound());
  EXPECT_EQ(CheckListenerOwner(1, "127.0.0.1", own.port()).message(),
            "process 1 is not a child of the installer; its id may name another process");
}

// No process id (the start told none) owns nothing, not even this process's listener.
TEST(ListenerOwnerPid, UnknownProcessOwnsNothing) {
  AddressListener own("127.0.0.1", 0);
  ASSERT_TRUE(own.bound());
  EXPECT_TRUE(CheckListenerOwner(::getpid(), "127.0.0.1", own.port()).ok());
  EXPECT_FALSE(CheckListenerOwner(0, "127.0.0.1", own.port()).ok());
}

}  // namespace
}  // namespace Util
