#include "pkg/Util/command/user.h"

#include "pkg/Util/base/process.h"

namespace Util {

bool userExists(const std::string& username) {
  // The output is captured only to keep it off the console.
  process::Command id{.program = "id", .args = {username}};
  id.out = process::Stream::Capture;
  id.err = process::Stream::Capture;
  return !process::Run(id).err;
}

}  // namespace Util
