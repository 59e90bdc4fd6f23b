#pragma once

#include <string>

// What "sc query NAME" prints for a service in `state`: the stand-in "sc" prints it, and
// the tests expect the installer to pass it on unchanged.
namespace Util::testing_support {

inline std::string scQueryText(const std::string& name, const std::string& state) {
  const std::string number = state == "RUNNING"         ? "4"
                             : state == "STOP_PENDING"  ? "3"
                             : state == "START_PENDING" ? "2"
                                                        : "1";
  return "\r\nSERVICE_NAME: " + name +
         " \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
         "        STATE              : " +
         number + "  " + state +
         " \r\n                                (STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
         "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
         "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
         "        CHECKPOINT         : 0x0\r\n"
         "        WAIT_HINT          : 0x0\r\n\r\n";
}

}  // namespace Util::testing_support
