/*
 * Collects the parts of a Java launch in a builder and turns them into a program name and an
 * argument list. The setters only store and chain; ordering, the choice between the two lite forms
 * and the path conversion happen in Build, which reads the fields without changing them.
 */
#include "pkg/Util/command/command_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"

namespace Util {

CommandBuilder NewCommandBuilder(const std::string& command) { return CommandBuilder(command); }

CommandBuilder& CommandBuilder::AddJar(const std::string& jarpath) {
  jar_ = jarpath;
  return *this;
}

CommandBuilder& CommandBuilder::AddTmpDir(const std::string& tmpDir) {
  tmpDir_ = tmpDir;
  return *this;
}

CommandBuilder& CommandBuilder::AddUser(const std::string& user) {
  user_ = user;
  return *this;
}

CommandBuilder& CommandBuilder::AddSqlPath(const std::string& sqlPath) {
  sqlPath_ = sqlPath;
  return *this;
}

CommandBuilder& CommandBuilder::AddPort(std::int64_t port) {
  port_ = port;
  return *this;
}

CommandBuilder& CommandBuilder::AddLiteAgent() {
  lite_ = true;
  return *this;
}

CommandBuilder& CommandBuilder::AddLiteConnection(const std::string& ip, const std::string& port) {
  liteIP_ = ip;
  litePort_ = port;
  return *this;
}

BuiltCommand CommandBuilder::Build() const {
  std::vector<std::string> args;
  // A JVM option has to stand before -jar, since java hands whatever follows the jar to the
  // program.
  if (!tmpDir_.empty()) args.push_back("-Djava.io.tmpdir=" + tmpDir_);
  // The four pairs from here on are added even when their values are unset.
  args.insert(args.end(), {"-jar", jar_});
  args.insert(args.end(), {"-port", std::to_string(port_)});
  args.insert(args.end(), {"-user", user_});
  // The web installer reads the client path in forward-slash form on every platform.
  std::string sqlPath = sqlPath_;
  // Where the preferred separator is already a slash, this changes nothing. The cast is needed on
  // Windows, where the separator is a wchar_t.
  std::replace(sqlPath.begin(), sqlPath.end(),
               static_cast<char>(std::filesystem::path::preferred_separator), '/');
  args.insert(args.end(), {"-sqlpath", sqlPath});
  // Agent mode wins over a stored connection, and a connection lacking its address or port is
  // dropped silently.
  if (lite_) {
    args.push_back("-liteagent");
  } else if (!liteIP_.empty() && !litePort_.empty()) {
    args.insert(args.end(), {"-lite", liteIP_ + ":" + litePort_});
  }
  if (Debug) {
    console::Write(fmt::format("[{}]\n", fmt::join(args, " ")));
  }
  return {command_, std::move(args)};
}

}  // namespace Util
