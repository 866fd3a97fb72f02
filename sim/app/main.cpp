#include <iostream>
#include <string>
#include <vector>

#include "sim/app/linksim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sim::app::run_linksim(args, std::cout, std::cerr);
}
