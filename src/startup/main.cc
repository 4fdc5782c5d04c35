// The regops executable: runs one pass and turns any failure that no step
// handled into a message on stderr and exit status 1.
#include <cstdio>
#include <exception>

#include "startup/app.h"

int main(int argc, char** argv) {
  try {
    return regops::run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
