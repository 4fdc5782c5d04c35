#include "common/output.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/interrupt.h"

namespace regops {
namespace {

struct Screen {
  bool to_stderr = false;
  bool holding = false;
  std::string held;
  std::string status;  // the status line as drawn on stderr, or empty
};

Screen& screen() {
  static Screen s;
  return s;
}

void draw_status(const std::string& text) {
  std::string out = "\r" + text + "\033[K";
  ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

void erase_status() {
  if (screen().status.empty()) return;
  draw_status("");
}

void write_to(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  if (std::fflush(out) != 0 && errno == EPIPE) {
    // Nobody reads what we print: the run stops as a shell pipeline expects,
    // after saying in the log what it did.
    note_interruption(SIGPIPE);
  }
  std::clearerr(out);
}

void write_lines(std::string_view text) {
  write_to(screen().to_stderr ? stderr : stdout, text);
}

bool can_redraw_stderr() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) && term && std::string_view(term) != "dumb";
}

}  // namespace

void emit_line(std::string_view line) {
  Screen& s = screen();
  if (s.holding) {
    s.held.append(line);
    s.held.push_back('\n');
    return;
  }
  erase_status();
  std::string text(line);
  text.push_back('\n');
  write_lines(text);
  if (!s.status.empty()) draw_status(s.status);
}

void emit_record(std::string_view record) {
  std::string text(record);
  text.push_back('\n');
  write_to(stdout, text);
}

void lines_to_stderr(bool yes) { screen().to_stderr = yes; }
bool lines_go_to_stderr() { return screen().to_stderr; }

void hold_lines() { screen().holding = true; }

void release_lines() {
  Screen& s = screen();
  s.holding = false;
  if (s.held.empty()) return;
  std::string held = std::move(s.held);
  s.held.clear();
  write_lines(held);
}

Progress status_line(const std::string& text) {
  if (!can_redraw_stderr()) return nullptr;
  auto drawn = std::make_shared<std::chrono::steady_clock::time_point>();
  return [text, drawn](size_t done, size_t total) {
    Screen& s = screen();
    if (done >= total) {
      erase_status();
      s.status.clear();
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - *drawn < std::chrono::milliseconds(100)) return true;
    *drawn = now;
    s.status = fmt::format("{}: {}/{}", text, done, total);
    draw_status(s.status);
    return true;
  };
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xC2 && i + 1 < text.size() &&
              static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c1) {
      // A C1 control such as CSI, written as UTF-8.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace regops
