#include "common/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <spdlog/pattern_formatter.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "term/output.h"

namespace regops {
namespace {

// spdlog names its levels in lower case and calls WARNING "warning" only
// sometimes; the layout wants the names the command line uses.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "CRITICAL";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

std::unique_ptr<spdlog::formatter> layout() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e | %* | %s:%# | %v");
  return formatter;
}

spdlog::level::level_enum parse_level(const std::string& name) {
  static const spdlog::level::level_enum kLevels[] = {
      spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
      spdlog::level::err, spdlog::level::critical};
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (name == kLevelNames[i]) return kLevels[i];
  }
  throw std::invalid_argument("Unknown log level: " + name);
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink,
                                            spdlog::level::level_enum level) {
  sink->set_formatter(layout());
  auto log = std::make_shared<spdlog::logger>("regops", std::move(sink));
  log->set_level(level);
  // A log that can no longer be written (a full or read-only disk) stops the
  // run: going on would delete images with no record of it.
  log->set_error_handler([](const std::string& message) {
    throw std::runtime_error("Cannot write the log: " + message);
  });
  // Flushed line by line, so log lines and printed messages keep their order.
  log->flush_on(spdlog::level::trace);
  return log;
}

int& file_descriptor() {
  static int fd = -1;
  return fd;
}

bool& to_file() {
  static bool file = false;
  return file;
}

std::shared_ptr<spdlog::logger>& current() {
  static std::shared_ptr<spdlog::logger> log = make_logger(
      std::make_shared<spdlog::sinks::stdout_sink_st>(), spdlog::level::info);
  return log;
}

// Appends to the log file. Opened close-on-exec, so that docker never holds
// it, and by us, so that an error names the file and the reason.
class AppendFileSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit AppendFileSink(const std::string& path)
      : path_(path), file_(std::fopen(path.c_str(), "ae")) {
    if (!file_) {
      throw std::runtime_error("Cannot open log file " + path + ": " + std::strerror(errno));
    }
  }
  ~AppendFileSink() override { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) fail();
  }
  void flush_() override {
    if (std::fflush(file_) != 0) fail();
  }

 private:
  [[noreturn]] void fail() { throw spdlog::spdlog_ex("Failed writing to file " + path_, errno); }
  std::string path_;
  std::FILE* file_;
};

}  // namespace

std::shared_ptr<spdlog::logger> setup_logging(const std::string& level,
                                              const std::optional<std::string>& log_file) {
  spdlog::level::level_enum threshold = parse_level(level);
  spdlog::sink_ptr sink;
  file_descriptor() = -1;
  if (log_file && !log_file->empty()) {
    auto file = std::make_shared<AppendFileSink>(*log_file);
    file_descriptor() = file->fd();
    sink = std::move(file);
  } else if (lines_go_to_stderr()) {
    // stdout carries JSON records only.
    sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_st>();
  }
  to_file() = log_file && !log_file->empty();
  current() = make_logger(std::move(sink), threshold);
  return current();
}

spdlog::logger& logger() { return *current(); }

bool log_is_file() { return to_file(); }

int log_file_descriptor() { return file_descriptor(); }

std::string log_line_now(spdlog::level::level_enum level, std::string_view text,
                         spdlog::source_loc where) {
  auto formatter = layout();
  spdlog::details::log_msg msg(where, "regops", level, text);
  spdlog::memory_buf_t out;
  formatter->format(msg, out);
  return std::string(out.data(), out.size());
}

}  // namespace regops
