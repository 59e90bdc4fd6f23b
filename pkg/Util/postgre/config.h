#pragma once

#include <string>

#include "pkg/Util/base/error.h"

// The two configuration files of a database cluster, edited in place: each is read
// whole, changed in memory and written back whole.
namespace Util {

// Sets every bare "port = N" line of <path>/postgresql.conf to `port`.
Error updatePostgresqlConfPort(const std::string& path, int port);

// Admits this machine's /24 IPv4 network with password authentication: one rule after
// the first rule line that follows "# IPv4 local connections:" in <path>/pg_hba.conf.
// Stores the address in Postgre_IP.
Error updatePgHbaConfWithLocalIP(const std::string& path);

}  // namespace Util
