// Process entry.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "lib.hpp"

int main(int argc, char** argv) {
  // The only argument is the in-window test harness's; the program itself reads none.
  bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  int status = korimbel::run(automation);
  // Nothing runs after the loop: tasks still running simply end with the process.
  std::fflush(stderr);
  _exit(status);
}
