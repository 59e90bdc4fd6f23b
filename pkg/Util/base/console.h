#pragma once

#include <string>
#include <string_view>

// The operator's console: prompts go to standard output, answers come from standard
// input. Input is read without a buffer of our own, so a prompt's answer and a password
// read from the terminal never steal each other's bytes.
namespace Util::console {

// Writes the text to standard output at once, without a line break.
void Write(std::string_view text);

// Reads the next line from standard input without its line break (nor a carriage return
// before it). False at end of input or on a read error with nothing read. The line may be
// a password: on POSIX systems a line that outgrows the text's room leaves no copy of its
// start behind.
bool ReadLine(std::string& line);

}  // namespace Util::console
