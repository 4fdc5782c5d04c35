// Asks the operator for the Vault token. On a terminal every typed character
// shows as one asterisk and the terminal is restored on every way out; from a
// pipe one line is read, so that `printf '%s\n' "$tok" | regops` works.
#pragma once

#include <string>

namespace regops {

// Shows `prompt` on stdout and returns the token without its line end. End of
// input before any character gives an empty token.
std::string read_token(const char* prompt);

}  // namespace regops
