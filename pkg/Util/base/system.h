#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/base/process.h"

namespace Util {

namespace net {
struct NetInterface;  // pkg/Util/postgre/interfaces.h
using InterfaceListing = Result<std::vector<NetInterface>>;
}  // namespace net

// How the service-status polls of both database flows wait: the pause between queries and
// the time after which the last status is taken (on Linux accepted, on Windows a failure).
// The Windows flow waits as long for an old service to be gone before registering anew.
struct PollTiming {
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds timeout{10000};
};

// The fixed waits of a web-installer launch.
struct LaunchTiming {
  std::chrono::milliseconds settle{15000};       // after each start, before the request
  std::chrono::milliseconds budget{60000};       // tested at the start of each attempt
  std::chrono::milliseconds requestFloor{5000};  // least time a readiness request gets
};

// What the installer asks of the machine that a test may answer in its place: the child
// processes it runs and starts, the network interfaces it lists, and how long its polls
// and launches wait. The installer uses the one System that TheSystem() holds. As the
// program starts it is the real machine: every call empty, which means the real one
// (named beside it), and every wait the one above. A test fills in the calls it answers
// and shortens the waits it does not want to sit through; the test support puts the real
// machine back after each test.
struct System {
  std::function<process::Result(const process::Command&)> run;     // process::RunProcess
  std::function<process::Started(const process::Command&)> start;  // process::StartProcess
  std::function<net::InterfaceListing()> listInterfaces;           // net::listInterfaces
  PollTiming polls;
  LaunchTiming launch;
};

System& TheSystem();

}  // namespace Util
