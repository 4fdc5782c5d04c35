// The regops executable: runs one pass and turns any failure that no step
// handled into a message on stderr and exit status 1, or an interruption
// into "Interrupted" and 128 + the signal.
#include <cstdio>
#include <exception>

#include "common/interrupt.h"
#include "startup/app.h"

int main(int argc, char** argv) {
  try {
    return regops::run(argc, argv);
  } catch (const regops::RunInterrupted& e) {
    // Stopped where nothing was under way: said, and ended by the signal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return regops::exit_status_for(e.signal_number);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
