#include <iostream>

#include "cli/vantrel_cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantrel::runVantrel(args, std::cout, std::cerr);
}
