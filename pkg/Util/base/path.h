#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Path texts: joined, cleaned and taken apart lexically, without asking the file system.
// The separator is the platform's ("/" on Linux, "\" on Windows, where "/" is accepted on
// the way in and a volume such as "C:" or "\\server\share" stays in front).
namespace Util::path {

// The platform's separator.
extern const char kSeparator;

// True for a separator of this platform.
bool IsSeparator(char c);
// Length of the volume at the start of `path` ("C:", "\\server\share"); 0 on Linux.
size_t VolumeLength(std::string_view path);

// The path cleaned lexically: repeated separators, "." and ".." resolved, no trailing
// separator; "" becomes ".".
std::string Clean(std::string_view path);

// An absolute path as it is; a relative one made absolute against the working directory
// and cleaned (as it is when the working directory cannot be read).
std::string Absolute(const std::string& path);
// `dir` joined with `name` and cleaned; an empty `dir` leaves `name` alone. A `name`
// that begins with a separator is appended below `dir`, not put in its place.
std::string Join(const std::string& dir, const std::string& name);
// The elements joined and cleaned, empty ones skipped; the empty text when all are empty.
std::string Join(std::initializer_list<std::string> elements);
// Everything before the last separator, cleaned ("." when there is none).
std::string Dir(const std::string& path);
// The directory above the cleaned `path`; the root is its own parent, and "." stands
// above a single relative name.
std::string Parent(const std::string& path);
// The last element of a path ("x.jar" for "/opt/h/webInstaller/x.jar").
std::string Base(const std::string& path);
// The path without its trailing separators: all of them go, so a path made only of
// separators becomes empty. On Windows only backslashes count here.
std::string WithoutTrailingSeparator(std::string path);

}  // namespace Util::path
