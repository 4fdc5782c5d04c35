#include "term/output.h"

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
  erase_status();
  write_to(stdout, text);
  if (!screen().status.empty()) draw_status(screen().status);
}

void emit_error_line(std::string_view line) {
  std::fflush(stdout);
  erase_status();
  std::string text(line);
  text.push_back('\n');
  write_to(stderr, text);
  if (!screen().status.empty()) draw_status(screen().status);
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

namespace {

// The code point of the UTF-8 sequence at `text[i]` and its length; length 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
std::pair<char32_t, size_t> decode_utf8(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > text.size()) return {0, 0};
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// C1 controls, and the marks that reorder what follows them on a terminal
// (bidi embeddings, overrides and isolates), which a name could use to look
// like another.
bool is_hidden_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (auto [cp, n] = decode_utf8(text, i); n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for bytes that are not UTF-8
    } else {
      if (is_hidden_control(cp)) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace regops
