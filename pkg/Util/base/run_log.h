#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/Util/base/error.h"
#include "pkg/Util/base/process.h"

// The run's log: what support asks for when a run fails. Every line starts with the UTC
// time to the millisecond. Until the install directory exists there is no file to write
// to: the lines are held and written first once Open names one, and a run that never gets
// that far leaves no log. Nothing read from standard input is ever written as typed, nor
// anything a child is given on its standard input; callers log decisions, never answers.
namespace Util::runlog {

// How much of each captured child output is kept: its end, where the reason of a failure
// is.
inline constexpr std::size_t kOutputLimit = 64 * 1024;

// Where the lines go: appends the text to the log file.
using Sink = std::function<Error(std::string_view text)>;

// Writes the text as one line or more, each stamped with the time.
void Line(std::string_view text);

// Writes the held lines to `sink` and every later one. A sink that fails costs one line on
// standard error, "install log: <reason>", and nothing else: the lines after it are
// dropped.
void Open(Sink sink);

// Forgets the held lines and the sink (for tests).
void Reset();

// The end of `output`: at most `limit` bytes, after a marker saying how much was cut
// before them. The cut falls at the start of a UTF-8 letter.
std::string Tail(std::string_view output, std::size_t limit = kOutputLimit);

// The time of now as "2026-12-17T02:03:04.567Z".
std::string Stamp();

// Seconds with three decimals, as the log shows durations.
std::string Seconds(std::chrono::steady_clock::duration d);

// A child run to its end: its argument list and how it was started, how it ended and
// after how long, and its captured output.
void ChildRan(const process::Command& command, const process::Result& result,
              std::chrono::steady_clock::duration took);

// A child started and left running: its argument list, and its process id or why it
// could not start.
void ChildStarted(const process::Command& command, const process::Started& started);

// What the console showed: the log's last line names the console's last line.
void ConsoleWrote(std::string_view text);
std::string LastConsoleLine();

}  // namespace Util::runlog
