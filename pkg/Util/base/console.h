#pragma once

#include <string>
#include <string_view>

// The operator's console: prompts and messages go to standard output, the usage listing
// to standard error, answers come from standard input. Every line of the installer goes
// out through Write or WriteError, so that all of them reach a console the same way.
// Input is read without a buffer of our own, so a prompt's answer and a password read
// from the terminal never steal each other's bytes.
namespace Util::console {

// Writes the UTF-8 text to standard output at once, adding no line break. On Windows a
// console is given the text in UTF-16, whatever its code page; a file or a pipe gets the
// UTF-8 bytes.
void Write(std::string_view text);

// The same for standard error.
void WriteError(std::string_view text);

// Reads the next line from standard input without its line break (nor a carriage return
// before it). False at end of input or on a read error with nothing read. The line may be
// a password: on POSIX systems a line that outgrows the text's room leaves no copy of its
// start behind.
bool ReadLine(std::string& line);

}  // namespace Util::console
