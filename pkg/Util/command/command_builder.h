#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The web installer's command line, collected piece by piece and produced in one fixed
// order whatever order the pieces were added in.
namespace Util {

struct BuiltCommand {
  std::string command;            // the program to start
  std::vector<std::string> args;  // its arguments, in launch order
};

class CommandBuilder {
 public:
  explicit CommandBuilder(std::string command) : command_(std::move(command)) {}

  // Each Add… stores its value, replacing an earlier one, and returns the builder so that
  // calls chain. Nothing is checked: an empty text is stored like any other.
  CommandBuilder& AddJar(const std::string& jarpath);
  CommandBuilder& AddTmpDir(const std::string& tmpDir);
  CommandBuilder& AddUser(const std::string& user);
  CommandBuilder& AddSqlPath(const std::string& sqlPath);
  CommandBuilder& AddPort(std::int64_t port);
  CommandBuilder& AddLiteAgent();
  CommandBuilder& AddLiteConnection(const std::string& ip, const std::string& port);

  // The program and its argument list. Leaves the builder as it was, so it may be called
  // again; with Debug set it also prints the argument list.
  BuiltCommand Build() const;

 private:
  std::string command_;
  std::string jar_;
  std::string tmpDir_;
  std::int64_t port_ = 0;
  std::string user_;
  std::string sqlPath_;
  bool lite_ = false;
  std::string liteIP_;
  std::string litePort_;
};

// A builder for the given program with every other field empty.
CommandBuilder NewCommandBuilder(const std::string& command);

}  // namespace Util
