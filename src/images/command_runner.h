// Runs one external command at a time (the docker client) and relays its
// merged stdout and stderr to ours while it runs. Each of \n, \r and \r\n
// ends a line and is written as \n; nothing else is changed or held back, so
// memory stays bounded whatever the child writes. A failed exit is reported
// on stdout, never thrown; a command that cannot be started is thrown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace regops {

// Turns a stream's line ends into \n, chunk by chunk. A \r at the end of one
// chunk and a \n at the start of the next are still one line end.
class LineEndRelay {
 public:
  // Translates `size` bytes in place; returns how many remain (never more).
  size_t translate(char* data, size_t size);
  // Appends the translated chunk to `out`.
  void feed(std::string_view chunk, std::string& out);

 private:
  bool after_cr_ = false;
};

// Thrown by exec_cmd when SIGINT, SIGTERM or SIGHUP came while the command
// ran: the command got it too and ended; the caller finishes what must be
// finished (such as logging out of a registry) and then ends the run as the
// signal would.
struct CommandInterrupted {
  int signal_number;
};

// Runs `words` (program first, looked up on PATH, no shell). With `input`,
// the child's stdin is a pipe that receives it and is then closed; otherwise
// it is our stdin. Prints "Command failed with exit code {code}" after the
// output when the command fails; a signal counts as its negated number.
void exec_cmd(const std::vector<std::string>& words,
              const std::optional<std::string>& input = std::nullopt);

}  // namespace regops
