/*
 * Passes the program name and remaining arguments on; the run's result becomes the exit status.
 */
#include <string>
#include <vector>

#include "main/installer.h"

int main(int argc, char** argv) {
  return driver::RunInstaller(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
