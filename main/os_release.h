#pragma once

#include <string>

namespace driver {

struct Distribution {
  std::string name;     // the ID field: "rhel", "rocky", "debian", ...
  std::string version;  // the major number of VERSION_ID: "9" for "9.4"
};

// Reads the distribution from the text of an os-release file. A missing ID is "linux",
// the default that the file's format gives it.
Distribution parseOsRelease(const std::string& text);

}  // namespace driver
