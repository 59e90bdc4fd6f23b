// Child processes on Windows: CreateProcessW with one command line built so that the
// child splits it back into the same arguments, inheritable pipe ends handed over only
// for the streams the caller asked for, and a writer thread that feeds standard input
// while the calling thread collects output, so that neither side can block the other.
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/Util/base/cmdline.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/text_windows.h"

namespace Util::process {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

Error systemError(const std::string& what, DWORD code) {
  return Errorf("{}: {}", what, windows::SystemMessage(code));
}

// A pipe whose `childEnd` the child inherits; the installer's own end stays private.
Error makePipe(Handle& read, Handle& write, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return systemError("pipe", ::GetLastError());
  read.reset(r);
  write.reset(w);
  HANDLE own = childReads ? w : r;
  ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
  return {};
}

Error openNull(Handle& null) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  null.reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null) return systemError("open NUL", ::GetLastError());
  return {};
}

// An inheritable copy of one of the installer's own standard handles.
Handle inheritable(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE) {
    ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
  }
  return Handle(copy);
}

std::wstring commandLine(const Command& c) {
  std::string line = QuoteWindowsArgument(c.program);
  if (!c.args.empty()) {
    line.push_back(' ');
    line.append(JoinWindowsArguments(c.args));
  }
  return windows::Widen(line);
}

struct Streams {
  HANDLE in, out, err;
};

Error create(const Command& c, const Streams& streams, DWORD flags, PROCESS_INFORMATION& info) {
  // The child inherits exactly its three streams: any other inheritable handle of the
  // installer (its own standard streams among them) would otherwise go along and could
  // keep a pipe open for as long as a program left running lives.
  std::vector<HANDLE> handles;
  for (HANDLE h : {streams.in, streams.out, streams.err}) {
    if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return systemError(fmt::format("failed to start \"{}\"", c.program), ::GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.in;
  startup.StartupInfo.hStdOutput = streams.out;
  startup.StartupInfo.hStdError = streams.err;
  startup.lpAttributeList = attributes;
  std::wstring line = commandLine(c);
  const std::wstring dir = windows::Widen(c.workingDir);
  const BOOL started =
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                       flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info);
  const DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) {
    return systemError(fmt::format("failed to start \"{}\"", c.program), code);
  }
  return {};
}

}  // namespace

Result RunProcess(const Command& c) {
  Result result;
  Handle null;
  if (auto err = openNull(null)) return {{}, err, -1};
  Handle inRead, inWrite, outRead, outWrite;
  if (c.input) {
    if (auto err = makePipe(inRead, inWrite, true)) return {{}, err, -1};
  }
  const bool capture = c.out == Stream::Capture || c.err == Stream::Capture;
  if (capture) {
    if (auto err = makePipe(outRead, outWrite, false)) return {{}, err, -1};
  }
  Handle ownOut = c.out == Stream::Inherit ? inheritable(STD_OUTPUT_HANDLE) : Handle();
  Handle ownErr = c.err == Stream::Inherit ? inheritable(STD_ERROR_HANDLE) : Handle();
  auto target = [&](Stream s, const Handle& own) {
    switch (s) {
      case Stream::Null:
        return null.get();
      case Stream::Inherit:
        return own ? own.get() : null.get();
      case Stream::Capture:
        return outWrite.get();
    }
    return null.get();
  };
  const Streams streams{c.input ? inRead.get() : null.get(), target(c.out, ownOut),
                        target(c.err, ownErr)};

  PROCESS_INFORMATION info{};
  if (auto err = create(c, streams, 0, info)) return {{}, err, -1};
  Handle process(info.hProcess), thread(info.hThread);
  // Only the child may hold the write end now, so that reading ends when the child does.
  inRead.reset();
  outWrite.reset();
  ownOut.reset();
  ownErr.reset();

  std::thread writer;
  if (c.input) {
    writer = std::thread([&input = *c.input, pipe = std::move(inWrite)] {
      size_t written = 0;
      while (written < input.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - written, 65536));
        // A child that closed its input early ends the writing.
        if (!::WriteFile(pipe.get(), input.data() + written, chunk, &n, nullptr)) break;
        written += n;
      }
    });
  }
  if (capture) {
    char buffer[16384];
    DWORD n = 0;
    while (::ReadFile(outRead.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
      result.output.append(buffer, n);
    }
  }
  if (writer.joinable()) writer.join();
  result.output = windows::ChildOutputText(result.output, windows::ConsoleCodePage());

  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    result.err = systemError("exit status", ::GetLastError());
    result.exitCode = -1;
    return result;
  }
  result.exitCode = static_cast<int>(code);
  if (code != 0) result.err = Errorf("exit status {}", code);
  return result;
}

Started StartProcess(const Command& c) {
  Handle null;
  if (auto err = openNull(null)) return err;
  Handle ownOut = c.out == Stream::Inherit ? inheritable(STD_OUTPUT_HANDLE) : Handle();
  Handle ownErr = c.err == Stream::Inherit ? inheritable(STD_ERROR_HANDLE) : Handle();
  const Streams streams{null.get(), ownOut ? ownOut.get() : null.get(),
                        ownErr ? ownErr.get() : null.get()};
  PROCESS_INFORMATION info{};
  // A group of its own, so that a Ctrl+C in the installer's console does not reach the
  // program it leaves running; no console window of its own either.
  if (auto err = create(c, streams, CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, info)) {
    return err;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<std::int64_t>(info.dwProcessId);
}

}  // namespace Util::process
