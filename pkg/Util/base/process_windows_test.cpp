#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/text_windows.h"

namespace Util::process {
namespace {

// The test program doubles as the child of these tests: started with "--child <role>",
// it plays that role and ends before any test runs.
const std::string kChildFlag = "--child";

// Measures first, then converts. With a length of -1 the count includes the terminating null:
// "abc" measures 4, the string gets 3 characters, and the second call's null lands on the string's
// own terminator.
std::string utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
  return text;
}

// Writes straight to the handle, with no C runtime buffer or newline translation, so writes to two
// handles keep their order and the tests can compare exact bytes.
void put(HANDLE h, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

int playChild(const std::vector<std::string>& args) {
  const std::string& role = args[0];
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (role == "argv") {
    for (size_t i = 1; i < args.size(); ++i) put(out, "<" + args[i] + ">");
  } else if (role == "streams") {
    put(out, "one\n");
    put(err, "two\n");
    put(out, "three\n");
  } else if (role == "stderr-only") {
    put(out, "out\n");
    put(err, "err\n");
  } else if (role == "exit") {
    return std::stoi(args[1]);
  } else if (role == "cat") {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) &&
           n > 0) {
      put(out, std::string(buffer, n));
    }
    put(out, "end");
  } else if (role == "cwd") {
    put(out, std::filesystem::current_path().string());
  } else if (role == "linger") {
    // Starts a copy of itself that outlives it, then ends at once.
    Command sleeper{.program = args[1], .args = {kChildFlag, "sleep"}};
    put(out, Start(sleeper).err() ? "start failed" : "started");
  } else if (role == "sleep") {
    ::Sleep(3000);
  } else if (role == "later") {
    ::Sleep(1000);
    std::ofstream(args[1]) << "done";
  }
  return 0;
}

// Must stay below kChildFlag, because the constants of one source file are initialized in the
// order they are defined. An ordinary test run gets false here and goes on to main; a child never
// leaves the lambda, since ExitProcess does not return. The arguments come from the system because
// main has not received any yet.
const bool kChildDone = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc < 3 || utf8(argv[1]) != kChildFlag) return false;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(utf8(argv[i]));
  ::ExitProcess(static_cast<UINT>(playChild(args)));
}();

std::string self() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return utf8(path);
}

// The flag goes in front: child({"exit", "3"}) starts this program with --child exit 3, and
// playChild then finds the role in args[0].
Command child(std::vector<std::string> args) {
  args.insert(args.begin(), kChildFlag);
  return Command{.program = self(), .args = std::move(args)};
}

TEST(RunWindows, ArgumentsArriveWhole) {
  // The entries strain different rules of Windows quoting. An empty argument vanishes unless
  // quoted, and in a quoted path ending in a backslash that backslash must be doubled or it
  // escapes the closing quote. %PATH% would arrive expanded if a command shell stood in between.
  const std::vector<std::string> tricky = {"plain",
                                           "with blank",
                                           "",
                                           R"(say "hi")",
                                           R"(C:\Program Files\)",
                                           R"(a\\"b)",
                                           R"(\\server\share)",
                                           "it's",
                                           "tab\there",
                                           "ünïcødé 名前",
                                           R"(trailing\\)",
                                           "%PATH%"};
  std::vector<std::string> args = {"argv"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  Command c = child(args);
  c.out = Stream::Capture;
  Result r = process::Run(c);
  ASSERT_FALSE(r.err) << r.err.message();
  std::string expected;
  for (const auto& a : tricky) expected += "<" + a + ">";
  EXPECT_EQ(r.output, expected);
}

TEST(RunWindows, ProgramPathWithBlanksStarts) {
  const auto dir = std::filesystem::temp_directory_path() / "halvern process test dir";
  std::filesystem::create_directories(dir);
  const auto copy = dir / "child copy.exe";
  // Overwriting lets the test pass when an interrupted run has left its copy behind.
  std::filesystem::copy_file(self(), copy, std::filesystem::copy_options::overwrite_existing);
  Command c{.program = copy.string(), .args = {kChildFlag, "argv", "x y"}};
  c.out = Stream::Capture;
  Result r = process::Run(c);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "<x y>");
  std::filesystem::remove_all(dir);
}

TEST(RunWindows, CapturesBothStreamsInWriteOrder) {
  Command c = child({"streams"});
  // Run returns one text for both streams, so the line from standard error must sit between the
  // two from standard output.
  c.out = c.err = Stream::Capture;
  Result r = process::Run(c);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(RunWindows, CapturesStandardErrorAloneWhenAsked) {
  Command c = child({"stderr-only"});
  c.err = Stream::Capture;
  EXPECT_EQ(process::Run(c).output, "err\n");
}

TEST(RunWindows, NonZeroExitIsAnErrorNamingTheStatus) {
  EXPECT_EQ(process::Run(child({"exit", "3"})).err.message(), "exit status 3");
  // 1060 does not fit in a byte: a status cut to eight bits would read 36.
  EXPECT_EQ(process::Run(child({"exit", "1060"})).err.message(), "exit status 1060");
  EXPECT_FALSE(process::Run(child({"exit", "0"})).err);
}

TEST(RunWindows, TheExitCodeIsTheProgramsStatus) {
  EXPECT_EQ(process::Run(child({"exit", "0"})).exitCode, 0);
  EXPECT_EQ(process::Run(child({"exit", "3"})).exitCode, 3);
  EXPECT_EQ(process::Run(child({"exit", "1060"})).exitCode, 1060);
  EXPECT_EQ(process::Run(Command{.program = "C:\\nonexistent\\program.exe"}).exitCode, -1);
}

// The system's wording for "file not found", which differs between Windows and Wine.
std::string fileNotFound() {
  wchar_t text[512];
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_FILE_NOT_FOUND, 0, text, 512, nullptr);
  while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L' ')) --n;
  // The count leaves out the terminating null, so n is at most 511 and this write stays inside the
  // array. If the lookup fails, n is 0 and the text is empty.
  text[n] = L'\0';
  return utf8(text);
}

TEST(RunWindows, MissingProgramIsAStartFailureInTheSystemsWords) {
  Result r = process::Run(Command{.program = "halvern-no-such-program"});
  EXPECT_EQ(r.err.message(), "failed to start \"halvern-no-such-program\": " + fileNotFound());
  EXPECT_EQ(r.output, "");
  r = process::Run(Command{.program = R"(C:\nonexistent\program.exe)"});
  // A missing directory can give another system error than a missing file, so only the part before
  // the reason is compared.
  EXPECT_TRUE(r.err.message().starts_with(R"(failed to start "C:\nonexistent\program.exe": )"))
      << r.err.message();
}

TEST(RunWindows, FeedsStandardInputAndLargeTextsDoNotDeadlock) {
  Command c = child({"cat"});
  c.input = "halvern:p w";
  c.out = Stream::Capture;
  EXPECT_EQ(process::Run(c).output, "halvern:p wend");

  // One MiB is more than a pipe normally buffers, and the child echoes while it reads. A parent
  // that wrote all the input before reading any output would block on a child that is itself
  // blocked writing.
  c.input = std::string(1 << 20, 'x');
  Result r = process::Run(c);
  EXPECT_FALSE(r.err) << r.err.message();
  // The 3 extra bytes are the closing "end".
  EXPECT_EQ(r.output.size(), (1u << 20) + 3);
}

TEST(RunWindows, StandardInputIsTheNullDeviceByDefault) {
  Command c = child({"cat"});
  c.out = Stream::Capture;
  EXPECT_EQ(process::Run(c).output, "end");
}

TEST(RunWindows, UsesTheWorkingDirectory) {
  const auto dir = std::filesystem::temp_directory_path() / "halvern cwd test";
  std::filesystem::create_directories(dir);
  Command c = child({"cwd"});
  c.workingDir = dir.string();
  c.out = Stream::Capture;
  Result r = process::Run(c);
  ASSERT_FALSE(r.err) << r.err.message();
  // The temporary directory can be spelled in more than one way, for instance with short names, so
  // only the last component is compared.
  EXPECT_EQ(std::filesystem::path(r.output).filename(), "halvern cwd test") << r.output;
  std::filesystem::remove_all(dir);
}

struct OutputCase {
  std::string bytes;
  UINT codePage;
  std::string text;
};

class ChildOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(ChildOutput, ArrivesInUtf8) {
  EXPECT_EQ(windows::ChildOutputText(GetParam().bytes, GetParam().codePage), GetParam().text);
}

// In the cases for 437 and 1252 the bytes 0x81 and 0xFC both stand for ü. Neither is valid UTF-8
// where it appears, so the given code page decides.
INSTANTIATE_TEST_SUITE_P(
    CodePages, ChildOutput,
    testing::Values(OutputCase{"STATE : 4  RUNNING\r\n", 950, "STATE : 4  RUNNING\r\n"},
                    // Already UTF-8 (a program that writes it): kept, whatever the code page.
                    OutputCase{"安裝 successfully！", 950, "安裝 successfully！"},
                    // "服務已啟動" (the service has started) as a Traditional Chinese sc writes it.
                    OutputCase{"\xaa\x41\xb0\xc8\xa4\x77\xb1\xd2\xb0\xca", 950, "服務已啟動"},
                    OutputCase{"M\x81nchen\r\n", 437, "München\r\n"},
                    OutputCase{"M\xfcnchen", 1252, "München"}, OutputCase{"", 950, ""}));

TEST(StartWindows, ReturnsWithoutWaiting) {
  const auto marker = std::filesystem::temp_directory_path() /
                      ("halvern-start-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove(marker);
  const auto begin = std::chrono::steady_clock::now();
  Error err = Start(child({"later", marker.string()})).err();
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(800));
  EXPECT_FALSE(std::filesystem::exists(marker));
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::filesystem::remove(marker);
}

TEST(StartWindows, AProgramLeftRunningDoesNotHoldTheCapturedOutputOpen) {
  // Were the capture pipe handed on to the program left running, reading would last until
  // that program ended, three seconds later.
  Command c = child({"linger", self()});
  c.out = c.err = Stream::Capture;
  const auto begin = std::chrono::steady_clock::now();
  Result r = process::Run(c);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "started");
  // The limit lies below the sleeper's 3000 ms and still leaves time for two process starts.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2000));
}

TEST(StartWindows, MissingProgramIsAStartFailure) {
  EXPECT_EQ(Start(Command{.program = "halvern-no-such-program"}).err().message(),
            "failed to start \"halvern-no-such-program\": " + fileNotFound());
}

}  // namespace
}  // namespace Util::process
