#pragma once

#include <windows.h>

#include <string>

// UTF-8 texts of the installer against the UTF-16 ones of the Windows API.
namespace Util::windows {

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& wide);
// Appends the UTF-8 form of `wide` to `text` in place, so that no converted copy is made
// and dropped (for secrets: `text` empty and with room, nothing of it is left behind).
void NarrowInto(const std::wstring& wide, std::string& text);

// Console programs (sc, net, PowerShell) write what they print to a pipe in the console's
// code page, not in UTF-8. A captured text that is valid UTF-8 stays as it is; any other
// is read in `codePage` and returned in UTF-8.
std::string ChildOutputText(const std::string& bytes, UINT codePage);

// The code page console programs of this process write in: its console's, or the OEM one
// when it has no console.
UINT ConsoleCodePage();

// The system's own wording for an error code, without its closing line break.
std::string SystemMessage(DWORD code);

}  // namespace Util::windows
