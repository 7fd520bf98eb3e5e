#include <iostream>
#include <new>

#include "cli/vantrel_cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return vantrel::runVantrel(args, std::cout, std::cerr);
  } catch (const std::bad_alloc&) {
    std::cerr << "vantrel: not enough memory\n" << std::flush;
    return 1;
  }
}
