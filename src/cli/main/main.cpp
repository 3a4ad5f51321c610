// lurvik: the terminal client of the daemon. Everything happens in cli::Main.
#include <unistd.h>

#include <iostream>

#include "cli/app.h"

int main(int argc, char** argv) {
  return lurvik::cli::Main(argc, argv, std::cout, std::cerr, std::cin, isatty(STDOUT_FILENO) == 1,
                           isatty(STDIN_FILENO) == 1);
}
