// Stand-ins for the Windows programs the installer starts, for tests under Wine (whose own
// powershell does nothing and whose sc and net answer differently from Windows). One
// program plays the role its file name gives: powershell, sc, net, cmd, pg_ctl, java; any
// other name only records its call.
//
// Every call is appended to <state>\calls.log as one line: a JSON array of the role and
// the arguments as the program split them from its command line. <state> is the folder
// named by HALVERN_STANDIN_STATE, else the program's own folder. The services that sc,
// net and pg_ctl share live there too, one file service-<name> each, as the service
// manager keeps them: RUNNING, STOPPED, or a pending state with the number of `sc query`
// answers still to show it and the state it ends in ("STOP_PENDING 2 STOPPED"). Counting
// answers instead of milliseconds keeps the tests' expectations free of this machine's
// speed: under load one Wine program start can take longer than any wait a test would
// choose. A file deleting-<name> marks a service
// for deletion, which happens once it is stopped. Files that change the answers:
//   deny-elevation     powershell refuses as a declined elevation prompt does, as often
//                      as the number in the file says (each refusal counts it down)
//   register-fails     pg_ctl register fails without registering anything
//   start-fails        net start fails and leaves the service stopped
//   stays-stopped      net start reports a start, but the service stops at once
//   stop-pending-queries   how many queries find a stopping service STOP_PENDING (default 0)
//   start-pending-queries  how many queries find a starting service START_PENDING (default 0)
//   stop-java          every java of this state folder that serves ends
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <shellapi.h>
#include <windows.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/Util/base/text_windows.h"
#include "tests/support/sc_query_text.h"

namespace {

using Util::testing_support::scQueryText;
using Util::windows::Narrow;
using Util::windows::Widen;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string ownPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Narrow(std::wstring(path, n));
}

std::string stateDir() {
  wchar_t value[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"HALVERN_STANDIN_STATE", value, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return Narrow(std::wstring(value, n));
  const std::string self = ownPath();
  return self.substr(0, self.find_last_of("\\/"));
}

std::string statePath(const std::string& name) { return stateDir() + "\\" + name; }

bool exists(const std::string& path) {
  return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string readFile(const std::string& path) {
  std::string text;
  if (FILE* f = ::_wfopen(Widen(path).c_str(), L"rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

void writeFile(const std::string& path, const std::string& text) {
  if (FILE* f = ::_wfopen(Widen(path).c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

std::string json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Appends the call to the log. The file is opened for one writer at a time (others wait
// and retry), so lines of simultaneous calls stay whole.
void record(const std::string& role, const std::vector<std::string>& args) {
  std::string line = "[";
  line.append(json(role));
  for (const auto& a : args) {
    line.push_back(',');
    line.append(json(a));
  }
  line.append("]\n");
  const std::wstring path = Widen(statePath("calls.log"));
  for (int attempt = 0; attempt < 200; ++attempt) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD n = 0;
      ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
      ::CloseHandle(h);
      return;
    }
    ::Sleep(10);
  }
}

void say(const std::string& text, DWORD which = STD_OUTPUT_HANDLE) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// ---- services ----------------------------------------------------------------------

long long setting(const std::string& name) {
  const std::string text = readFile(statePath(name));
  return text.empty() ? 0 : std::stoll(text);
}

std::string serviceFile(const std::string& name) { return statePath("service-" + name); }
std::string deletionMark(const std::string& name) { return statePath("deleting-" + name); }

// The service's state now ("" when there is no such service): a pending state that has
// been shown as often as it was to be becomes the state it leads to, and a stopped
// service marked for deletion is deleted. A query counts one showing.
enum class Look { kQuery, kOther };
std::string serviceState(const std::string& name, Look look = Look::kOther) {
  std::istringstream fields(readFile(serviceFile(name)));
  std::string state, next;
  long long showingsLeft = 0;
  fields >> state >> showingsLeft >> next;
  if (!next.empty() && showingsLeft <= 0) {
    state = next;
    writeFile(serviceFile(name), state);
  } else if (!next.empty() && look == Look::kQuery) {
    writeFile(serviceFile(name), state + " " + std::to_string(showingsLeft - 1) + " " + next);
  }
  if (state == "STOPPED" && exists(deletionMark(name))) {
    ::DeleteFileW(Widen(serviceFile(name)).c_str());
    ::DeleteFileW(Widen(deletionMark(name)).c_str());
    return "";
  }
  return state;
}

void enterPending(const std::string& name, const std::string& pending, const std::string& next,
                  const std::string& showingsSetting) {
  writeFile(serviceFile(name),
            pending + " " + std::to_string(setting(showingsSetting)) + " " + next);
}

bool pending(const std::string& state) { return state.ends_with("_PENDING"); }

int sc(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    say("DESCRIPTION:\r\n        SC is a command line program used for communicating with the\r\n");
    return 1;
  }
  const std::string& name = args[1];
  const std::string state = serviceState(name, args[0] == "query" ? Look::kQuery : Look::kOther);
  if (args[0] == "query") {
    if (state.empty()) {
      say("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service "
          "does not exist as an installed service.\r\n\r\n");
      return 1060;
    }
    say(scQueryText(name, state));
    return 0;
  }
  if (args[0] == "stop") {
    if (state.empty()) {
      say("[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an "
          "installed service.\r\n\r\n");
      return 1060;
    }
    if (pending(state)) {
      say("[SC] ControlService FAILED 1061:\r\n\r\nThe service cannot accept control messages "
          "at this time.\r\n\r\n");
      return 1061;
    }
    if (state != "RUNNING") {
      say("[SC] ControlService FAILED 1062:\r\n\r\nThe service has not been started.\r\n\r\n");
      return 1062;
    }
    // Accepted, not done: the service stops on its own time.
    enterPending(name, "STOP_PENDING", "STOPPED", "stop-pending-queries");
    say(scQueryText(name, "STOP_PENDING"));
    return 0;
  }
  say("[SC] unknown command\r\n");
  return 1;
}

int net(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "start") {
    say("The syntax of this command is:\r\n\r\nNET\r\n");
    return 1;
  }
  const std::string& name = args[1];
  const std::string state = serviceState(name);
  if (state.empty()) {
    say("The service name is invalid.\r\n\r\nMore help is available by typing NET HELPMSG "
        "2185.\r\n\r\n");
    return 2;
  }
  if (state == "RUNNING") {
    say("The requested service has already been started.\r\n\r\nMore help is available by typing "
        "NET HELPMSG 2182.\r\n\r\n");
    return 2;
  }
  if (pending(state) || exists(deletionMark(name))) {
    say("System error 1072 has occurred.\r\n\r\nThe specified service has been marked for "
        "deletion.\r\n\r\n");
    return 2;
  }
  if (exists(statePath("start-fails"))) {
    say("The " + name + " service is starting.\r\nThe " + name +
        " service could not be started.\r\n\r\n");
    return 2;
  }
  if (exists(statePath("stays-stopped"))) {
    writeFile(serviceFile(name), "STOPPED");
  } else {
    enterPending(name, "START_PENDING", "RUNNING", "start-pending-queries");
  }
  say("The " + name + " service is starting.\r\nThe " + name +
      " service was started successfully.\r\n\r\n");
  return 0;
}

int pgCtl(const std::vector<std::string>& args) {
  // pg_ctl register|unregister -N <name> [-D <data directory>]
  std::string name;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-N") name = args[i + 1];
  }
  if (args.empty() || name.empty()) {
    say("pg_ctl: no operation specified\r\n", STD_ERROR_HANDLE);
    return 1;
  }
  const std::string state = serviceState(name);
  if (args[0] == "register") {
    if (exists(statePath("register-fails"))) {
      say("pg_ctl: could not register service \"" + name + "\": error code 5\r\n",
          STD_ERROR_HANDLE);
      return 1;
    }
    // A service marked for deletion still holds its name.
    if (!state.empty()) {
      say("pg_ctl: service \"" + name + "\" already registered\r\n", STD_ERROR_HANDLE);
      return 1;
    }
    writeFile(serviceFile(name), "STOPPED");
    return 0;
  }
  if (args[0] == "unregister") {
    if (state.empty()) {
      say("pg_ctl: could not open service \"" + name + "\": error code 1060\r\n", STD_ERROR_HANDLE);
      return 1;
    }
    if (exists(deletionMark(name))) {
      say("pg_ctl: could not unregister service \"" + name + "\": error code 1072\r\n",
          STD_ERROR_HANDLE);
      return 1;
    }
    // The service manager deletes a stopped service at once, a running one once it has
    // stopped.
    writeFile(deletionMark(name), "");
    serviceState(name);
    return 0;
  }
  say("pg_ctl: unrecognized operation mode \"" + args[0] + "\"\r\n", STD_ERROR_HANDLE);
  return 1;
}

// ---- powershell --------------------------------------------------------------------

// The length of the single quote at `pos` as PowerShell sees one: the apostrophe or one
// of U+2018 to U+201B (UTF-8 E2 80 98 to E2 80 9B); 0 for anything else.
size_t singleQuoteAt(const std::string& text, size_t pos) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  if (pos < text.size() && byte(pos) == '\'') return 1;
  if (pos + 2 < text.size() && byte(pos) == 0xE2 && byte(pos + 1) == 0x80 &&
      byte(pos + 2) >= 0x98 && byte(pos + 2) <= 0x9B) {
    return 3;
  }
  return 0;
}

// Reads one single-quoted PowerShell string at `pos`: any single quote ends it, and one
// followed by another stands for that other.
bool quoted(const std::string& text, size_t& pos, std::string& value) {
  size_t quote = singleQuoteAt(text, pos);
  if (quote == 0) return false;
  value.clear();
  for (pos += quote; pos < text.size();) {
    quote = singleQuoteAt(text, pos);
    if (quote == 0) {
      value += text[pos++];
      continue;
    }
    const size_t second = singleQuoteAt(text, pos + quote);
    if (second == 0) {
      pos += quote;
      return true;
    }
    value.append(text, pos + quote, second);
    pos += quote + second;
  }
  return false;
}

bool literal(const std::string& text, size_t& pos, const std::string& word) {
  if (text.compare(pos, word.size(), word) != 0) return false;
  pos += word.size();
  return true;
}

int refuse(const std::string& why) {
  say("Start-Process : This command cannot be run due to the error: " + why +
          "\r\nAt line:1 char:1\r\n"
          "    + CategoryInfo          : InvalidOperation: (:) [Start-Process], "
          "InvalidOperationException\r\n"
          "    + FullyQualifiedErrorId : "
          "InvalidOperationException,Microsoft.PowerShell.Commands.StartProcessCommand\r\n\r\n",
      STD_ERROR_HANDLE);
  return 1;
}

// Accepts exactly "Start-Process -FilePath '<p>' [-ArgumentList '<a>'] -Verb RunAs [-Wait]",
// which ends well whatever <p> does, or "$ErrorActionPreference = 'Stop'; exit (<that>
// -Wait -PassThru).ExitCode", which ends with <p>'s exit status. It starts <p> with <a> as
// the rest of its command line, as the elevated start does: nothing of this console is
// inherited.
int powershell(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-Command") {
    say("powershell stand-in: expected -Command and one command text\r\n", STD_ERROR_HANDLE);
    return 64;
  }
  const std::string& text = args[1];
  size_t pos = 0;
  std::string file, arguments;
  const bool passThru = literal(text, pos, "$ErrorActionPreference = 'Stop'; exit (");
  bool wait = false;
  if (!literal(text, pos, "Start-Process -FilePath ") || !quoted(text, pos, file)) {
    say("powershell stand-in: cannot read \"" + text + "\"\r\n", STD_ERROR_HANDLE);
    return 64;
  }
  if (literal(text, pos, " -ArgumentList ") && !quoted(text, pos, arguments)) {
    say("powershell stand-in: cannot read \"" + text + "\"\r\n", STD_ERROR_HANDLE);
    return 64;
  }
  if (!literal(text, pos, " -Verb RunAs")) {
    say("powershell stand-in: no RunAs in \"" + text + "\"\r\n", STD_ERROR_HANDLE);
    return 64;
  }
  if (passThru) {
    wait = literal(text, pos, " -Wait -PassThru).ExitCode");
    if (!wait) {
      say("powershell stand-in: no exit status in \"" + text + "\"\r\n", STD_ERROR_HANDLE);
      return 64;
    }
  } else if (literal(text, pos, " -Wait")) {
    wait = true;
  }
  if (pos != text.size()) {
    say("powershell stand-in: unexpected \"" + text.substr(pos) + "\"\r\n", STD_ERROR_HANDLE);
    return 64;
  }
  const std::string denials = readFile(statePath("deny-elevation"));
  if (!denials.empty() && std::stoi(denials) > 0) {
    writeFile(statePath("deny-elevation"), std::to_string(std::stoi(denials) - 1));
    return refuse("The operation was canceled by the user.");
  }

  std::wstring line = L"\"" + Widen(file) + L"\"";
  if (!arguments.empty()) line += L" " + Widen(arguments);
  // The elevated program gets a console of its own: none of this one's streams (which
  // may be the installer's capture pipe, and would then stay open as long as it runs).
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    ::SetHandleInformation(::GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr,
                                        nullptr, &startup, &info);
  const DWORD startError = ::GetLastError();
  ::CloseHandle(null);
  if (!started) {
    ::SetLastError(startError);
    wchar_t reason[512];
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               ::GetLastError(), 0, reason, 512, nullptr);
    while (n > 0 && (reason[n - 1] == L'\n' || reason[n - 1] == L'\r')) --n;
    return refuse(Narrow(std::wstring(reason, n)));
  }
  DWORD exitCode = 0;
  if (wait) {
    ::WaitForSingleObject(info.hProcess, INFINITE);
    if (passThru) ::GetExitCodeProcess(info.hProcess, &exitCode);
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(exitCode);
}

// ---- java --------------------------------------------------------------------------

// Answers every request on the port with 200 until it is stopped.
int serve(int port) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = ::htonl(INADDR_ANY);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    say("java stand-in: cannot listen on " + std::to_string(port) + "\r\n", STD_ERROR_HANDLE);
    return 3;
  }
  const std::string stop = statePath("stop-java");
  for (;;) {
    // A test ends the web installers it started by creating the stop file.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval wait{0, 200 * 1000};
    if (exists(stop)) return 0;
    if (::select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
    SOCKET client = ::accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    char buffer[4096];
    ::recv(client, buffer, sizeof buffer, 0);
    const std::string body = "web installer stand-in\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
    ::shutdown(client, SD_SEND);
    ::closesocket(client);
  }
}

int java(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-version") {
    say("openjdk version \"17.0.2\" 2022-01-18\r\nOpenJDK Runtime Environment (build "
        "17.0.2+8-86)\r\nOpenJDK 64-Bit Server VM (build 17.0.2+8-86, mixed mode, sharing)\r\n",
        STD_ERROR_HANDLE);
    return 0;
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-port") return serve(std::stoi(args[i + 1]));
  }
  say("java stand-in: no -port\r\n", STD_ERROR_HANDLE);
  return 2;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  std::string role = ownPath();
  role = lower(role.substr(role.find_last_of("\\/") + 1));
  if (role.size() > 4 && role.ends_with(".exe")) role.resize(role.size() - 4);
  record(role, args);
  if (role == "powershell") return powershell(args);
  if (role == "sc") return sc(args);
  if (role == "net") return net(args);
  if (role == "pg_ctl") return pgCtl(args);
  if (role == "java") return java(args);
  // cmd /c start <address>, and every other name: the call is all that matters.
  return 0;
}
