#pragma once

// A network namespace of the test's own, for cases that need fixed ports: 8092, where the
// installer's launch always starts, or a base and the ports after it. Inside, every port
// is free and no program outside (another test suite running beside this one, a web
// installer an earlier real run left listening) can take one or answer on it, so such a
// case needs no free port on the machine and collides with nothing.
//
// The calling thread enters the namespace, not the whole process and not a forked child,
// so that the case's own assertions still report: a network namespace is a thread's own,
// and the threads and child processes it starts from then on (servers of the test, the
// stand-in web installer and its runtime) inherit it, the sockets it opens belong to it,
// and /proc/net shows it, being the main thread's, where GoogleTest runs the cases. The
// thread goes back to the namespace it came from when the object ends, so the next case
// of the same program starts where it would have. The aarch64 emulator passes unshare,
// setns and the interface ioctls through, so emulated cases get one the same way.
//
// Entering needs CAP_SYS_ADMIN (root; the tests run as root). Without it the case is
// skipped with the reason (OwnNetworkTest); as root a failure fails the case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Util::testing_support {

class OwnNetwork {
 public:
  OwnNetwork() {
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0) {
      failure_ = fail("open /proc/thread-self/ns/net");
    } else if (::unshare(CLONE_NEWNET) != 0) {
      failure_ = fail("unshare(CLONE_NEWNET)");
      ::close(previous_);
      previous_ = -1;
    } else {
      failure_ = loopbackUp();
    }
  }
  ~OwnNetwork() {
    if (previous_ < 0) return;
    // Back where the thread came from; only a process without the privilege that let it
    // leave could fail here, and the next case would then see a namespace without it.
    if (::setns(previous_, CLONE_NEWNET) != 0) ADD_FAILURE() << fail("setns back");
    ::close(previous_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  // Empty once the thread is in a namespace of its own with loopback up; otherwise the
  // step that failed and why.
  const std::string& failure() const { return failure_; }

 private:
  static std::string fail(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
  }
  // A new namespace holds only lo, down: up, it has 127.0.0.1/8 (so 127.0.0.2 as well)
  // and ::1.
  static std::string loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
      failure = fail("SIOCGIFFLAGS lo");
    } else {
      req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
      if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) failure = fail("SIOCSIFFLAGS lo");
    }
    ::close(fd);
    return failure;
  }

  int previous_ = -1;
  std::string failure_;
};

// A fixture whose cases each run in a network namespace of their own, entered before
// SetUp goes on and left after TearDown. A fixture deriving from it calls its SetUp
// first; a case is skipped when it runs without root.
class OwnNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& failure = network_.failure();
    if (failure.empty()) return;
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for a network namespace of its own, where its fixed ports "
                      "are free: "
                   << failure;
    }
    FAIL() << "no network namespace of its own: " << failure;
  }

 private:
  OwnNetwork network_;
};

}  // namespace Util::testing_support
