#include "pkg/Util/base/run_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <utility>

#include "pkg/Util/base/console.h"

namespace Util::runlog {
namespace {

// The console's last lines are kept to this length, enough for any line it shows.
constexpr std::size_t kConsoleKept = 16 * 1024;

struct State {
  std::mutex mutex;
  std::string held;  // the lines written before a sink was named
  Sink sink;
  bool dropping = false;  // the sink failed once: nothing more is written
  std::string console;    // the end of what the console showed
};

State& state() {
  static State s;
  return s;
}

// Hands the stamped text to the sink, or holds it. Called with the mutex held; returns
// the complaint to show once it is released (the console reports back to this log).
std::string emit(State& s, std::string text) {
  if (s.dropping) return {};
  if (!s.sink) {
    s.held += text;
    return {};
  }
  if (auto err = s.sink(text)) {
    s.dropping = true;
    return fmt::format("install log: {}\n", err);
  }
  return {};
}

void complain(const std::string& complaint) {
  if (!complaint.empty()) console::WriteError(complaint);
}

std::string stamped(std::string_view text) {
  const std::string stamp = Stamp();
  std::string out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out += stamp;
    out += ' ';
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// How a child got its rights: through sudo, through Windows' elevation (a command that
// says it is elevated), or as the installer has them.
std::string_view how(const process::Command& c) {
  if (c.program == "sudo") return "through sudo";
  if (c.elevated) return "through elevation";
  return "directly";
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void Line(std::string_view text) {
  std::string out = stamped(text);
  State& s = state();
  std::unique_lock lock(s.mutex);
  const std::string complaint = emit(s, std::move(out));
  lock.unlock();
  complain(complaint);
}

void Open(Sink sink) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.sink = std::move(sink);
  const std::string complaint = emit(s, std::exchange(s.held, {}));
  lock.unlock();
  complain(complaint);
}

void Reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.held.clear();
  s.sink = nullptr;
  s.dropping = false;
  s.console.clear();
}

std::string Tail(std::string_view output, std::size_t limit) {
  if (output.size() <= limit) return std::string(output);
  size_t start = output.size() - limit;
  for (int i = 0; i < 3 && start < output.size() && isContinuationByte(output[start]); ++i) {
    ++start;
  }
  return fmt::format("[... {} bytes cut ...]\n{}", start, output.substr(start));
}

std::string Stamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(seconds), millis);
}

std::string Seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.3f} s", std::chrono::duration<double>(d).count());
}

void ChildRan(const process::Command& command, const process::Result& result,
              std::chrono::steady_clock::duration took) {
  std::string text =
      fmt::format("child {} {}{}: {} after {}", process::Display(command), how(command),
                  command.input ? ", standard input given (not logged)" : "",
                  result.err ? result.err.message() : "exit status 0", Seconds(took));
  const bool captured =
      command.out == process::Stream::Capture || command.err == process::Stream::Capture;
  if (captured && !result.output.empty()) {
    std::string output = Tail(result.output);
    if (output.back() == '\n') output.pop_back();
    if (!output.empty() && output.back() == '\r') output.pop_back();
    text += "\n| ";
    for (size_t i = 0; i < output.size(); ++i) {
      // Windows programs end their lines with a carriage return too: one line end suffices.
      if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
      text += output[i];
      if (output[i] == '\n') text += "| ";
    }
  }
  Line(text);
}

void ChildStarted(const process::Command& command, const process::Started& started) {
  if (!started) {
    Line(fmt::format("child {} {}: failed to start: {}", process::Display(command), how(command),
                     started.err()));
  } else {
    Line(fmt::format("child {} {}: started, process id {}", process::Display(command), how(command),
                     *started));
  }
}

void ConsoleWrote(std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.console += text;
  if (s.console.size() > kConsoleKept) s.console.erase(0, s.console.size() - kConsoleKept);
}

std::string LastConsoleLine() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::string_view text = s.console;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t lineStart = text.find_last_of('\n');
  if (lineStart != std::string_view::npos) text.remove_prefix(lineStart + 1);
  const size_t redrawn = text.find_last_of('\r');
  if (redrawn != std::string_view::npos) text.remove_prefix(redrawn + 1);
  return std::string(text);
}

}  // namespace Util::runlog
