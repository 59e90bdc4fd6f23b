// Fuzzes the rule insertion into pg_hba.conf. The input is an IPv4 address (four bytes)
// and the file's text; the address is what the interface listing reports for "eth0".
// Checked: an address that cannot be used fails and leaves the file alone; otherwise the
// output is the input with exactly one rule line inserted, right after the first rule
// line below the first section marker (at the end when there is none), or the input
// unchanged when the marker is missing; a second run inserts a second rule in the same
// place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/postgre/config.h"
#include "pkg/Util/postgre/interfaces.h"
#include "tests/support/fuzz_files.h"

namespace {

using Util::testing_support::check;

constexpr std::string_view marker = "# IPv4 local connections:";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (size_t i = 0; i < ls.size(); ++i) out += (i ? "\n" : "") + ls[i];
  return out;
}

// Unicode white space as UTF-8 byte sequences.
constexpr std::string_view unicodeSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

// What is left of a line after its leading white space.
std::string_view skipSpaces(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (auto sp : unicodeSpaces) {
      if (s.substr(0, sp.size()) == sp) {
        s.remove_prefix(sp.size());
        again = true;
      }
    }
  }
  return s;
}

bool isRule(const std::string& line) {
  const auto rest = skipSpaces(line);
  return !rest.empty() && rest[0] != '#';
}

// Where the marker walk puts the rule: the index the new line takes, or -1 for no rule.
long insertionPoint(const std::vector<std::string>& ls) {
  size_t i = 0;
  while (i < ls.size() && ls[i].find(marker) == std::string::npos) ++i;
  if (i == ls.size()) return -1;
  for (++i; i < ls.size(); ++i) {
    if (ls[i].find(marker) == std::string::npos && isRule(ls[i])) return static_cast<long>(i) + 1;
  }
  return static_cast<long>(ls.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 8192) return 0;
  const std::vector<uint8_t> ip(data, data + 4);
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  Util::TheSystem().listInterfaces = [ip] {
    return Util::net::InterfaceListing{std::vector<Util::net::NetInterface>{
        Util::net::NetInterface{.name = "eth0", .up = true, .addresses = {{true, ip}}}}};
  };
  const auto expected =
      Util::net::chooseLocalIPv4(Util::net::InterfaceListing{std::vector<Util::net::NetInterface>{
          Util::net::NetInterface{.name = "eth0", .up = true, .addresses = {{true, ip}}}}});

  const auto file = Util::testing_support::scratchDir() / "pg_hba.conf";
  const std::string dir = Util::testing_support::scratchDir().string();
  Util::testing_support::WriteFile(file, text);
  Util::Postgre_IP = "unset";
  const auto err = Util::updatePgHbaConfWithLocalIP(dir);
  const std::string once = Util::testing_support::ReadFile(file);
  if (expected.err) {
    check(!err.ok() && err.message() == "failed to get local IP: " + expected.err.message(),
          "an unusable address is the error");
    check(once == text && Util::Postgre_IP == "unset", "without an address nothing changes");
    return 0;
  }
  check(err.ok(), "the edit of a readable, writable file succeeds");
  check(Util::Postgre_IP == expected.address, "the address is stored");
  const std::string rule =
      "host    all             all             " + expected.address + "/24       scram-sha-256";

  auto ls = lines(text);
  const long at = insertionPoint(ls);
  if (at < 0) {
    check(once == text, "without the marker the file is unchanged");
    check(Util::updatePgHbaConfWithLocalIP(dir).ok() && Util::testing_support::ReadFile(file) == text,
          "without the marker every run leaves the file unchanged");
    return 0;
  }
  ls.insert(ls.begin() + at, rule);
  check(once == join(ls), "one rule, after the first rule line below the marker");
  check(Util::updatePgHbaConfWithLocalIP(dir).ok(), "the second edit succeeds");
  ls.insert(ls.begin() + at, rule);
  check(Util::testing_support::ReadFile(file) == join(ls), "a second run adds a second rule in the same place");
  return 0;
}
