#pragma once

#include <windows.h>

#include <string>

// UTF-8 texts of the installer against the UTF-16 ones of the Windows API.
namespace Util::windows {

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& wide);

// The system's own wording for an error code, without its closing line break.
std::string SystemMessage(DWORD code);

}  // namespace Util::windows
