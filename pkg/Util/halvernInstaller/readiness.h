#pragma once

#include <chrono>
#include <string>

#include "pkg/Util/base/error.h"

// Whether a port is taken, and whether a started web installer answers.
namespace Util {

// True when the web installer, which listens on every address, could bind the port
// (WildcardBindable: nothing holds it on any one address, a LAN address included) and
// nothing on this machine accepts a connection at "localhost" on the port within 1 s;
// any failure to connect counts as free. "localhost" is ::1 and 127.0.0.1, tried in that
// order, so that a listener on either one counts.
bool isPortAvailable(int port);

struct HttpAnswer {
  int status = 0;  // the final response's status; 0 when none came
  Error err;       // the request failed: no connection, a broken answer, too many redirects
};

// One GET request to `url` ("http://host:port/path"), following at most 10 redirects and
// ignoring any proxy settings. The host of the address and of every redirect is a
// numeric address or localhost: no name is looked up. `timeout` bounds the whole
// request, every connect, write and read of every redirect included. Only the status
// line and headers are read, never the body.
HttpAnswer httpGet(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace Util
