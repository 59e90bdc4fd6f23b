#include "pkg/Util/halvernInstaller/java_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/utf8_path.h"

namespace Util {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  // Taking unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values, for
  // which it is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string findJavaPath(const std::string& javafile) {
  const std::string javaDir = path::Join({javafile, "java"});
  std::error_code ec;
  fs::directory_iterator it(FsPath(javaDir), ec);
  if (ec) return "";
  // Directories only, judged by the entry itself: a file or a link named like a runtime
  // is not one.
  std::vector<std::string> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_symlink(typeError) || !it->is_directory(typeError)) continue;
    candidates.push_back(PathText(it->path().filename()));
  }
  if (ec) return "";
  const std::string chosen = JavaRuntimeDirectory(std::move(candidates));
  return chosen.empty() ? "" : path::Join({javaDir, chosen, "bin", "java"});
}

std::string JavaRuntimeDirectory(std::vector<std::string> directories) {
  std::sort(directories.begin(), directories.end());
  for (const auto& name : directories) {
    const std::string l = lower(name);
    if (l.find("java") != std::string::npos || l.find("jdk") != std::string::npos) return name;
  }
  return "";
}

std::string checkJavaPath(const std::string& javaPath) {
  process::Command c{.program = javaPath, .args = {"-version"}};
  c.out = process::Stream::Null;
  c.err = process::Stream::Capture;  // the launcher writes its banner to standard error
  const process::Result r = process::Run(c);
  if (r.err) {
    console::Write(fmt::format("check java version error : {}:\n {}", r.err, r.output));
    return "";
  }
  std::string version = parseJavaVersion(r.output);
  if (version.empty()) console::Write("could not parse Java version");
  return version;
}

std::string parseJavaVersion(const std::string& output) {
  const std::string line = output.substr(0, output.find('\n'));
  if (line.find("version") == std::string::npos) return "";
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t blank = line.find(' ', start);
    // For the last field blank is npos, and the oversized count makes substr take the rest.
    fields.push_back(line.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (fields.size() < 3) return "";
  std::string v = fields[2];
  const size_t first = v.find_first_not_of('"');
  if (first == std::string::npos) return "";
  const size_t last = v.find_last_not_of('"');
  return v.substr(first, last - first + 1);
}

}  // namespace Util
