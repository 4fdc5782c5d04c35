// Asks the operator for the Vault token. On a terminal every typed character
// shows as one asterisk and the terminal is restored on every way out; from a
// pipe one line is read, so that `printf '%s\n' "$tok" | regops` works.
#pragma once

#include <string>

namespace regops {

// Returns the token without its line end. On a terminal the prompt and the
// asterisks go to the controlling terminal; from a pipe the prompt goes to
// the controlling terminal, or to stderr where there is none: never to
// stdout. End of input before any character gives an empty token.
std::string read_token(const char* prompt);

}  // namespace regops
