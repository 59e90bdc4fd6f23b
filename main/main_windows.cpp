// The Windows entry: the command line arrives in UTF-16 (the narrow argv of the C runtime
// would carry it in the ANSI code page, which turns Chinese letters into "?") and is
// handed on in UTF-8, the installer's one encoding inside.
#include <string>
#include <vector>

#include "main/installer.h"
#include "pkg/Util/base/text_windows.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Util::windows::Narrow(argv[i]));
  return driver::RunInstaller(Util::windows::Narrow(argv[0]), args);
}
