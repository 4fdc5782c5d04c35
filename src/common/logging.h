// The process-wide log: one destination (stdout or an appended file), one
// threshold, and one line layout:
//   2024-03-07 14:05:09,042 | INFO | main.cc:57 | script started
// Operator messages are not log records; they are printed with say(). The
// outcomes of a clean-up are both: printed, and logged when the log is a file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

namespace regops {

// The five level names the command line accepts, lowest first.
inline constexpr const char* kLevelNames[] = {"DEBUG", "INFO", "WARNING", "ERROR",
                                             "CRITICAL"};

// Points the log at `log_file` (appended, created when missing) or at stdout
// when it is absent or empty, with the given threshold. Throws when the file
// cannot be opened.
std::shared_ptr<spdlog::logger> setup_logging(const std::string& level,
                                              const std::optional<std::string>& log_file);

// True when the log goes to a file rather than to stdout.
bool log_is_file();

// For a record that must be written where the log cannot be called (a
// signal handler): the log file's descriptor, or -1 when the log is not a
// file; and a line as the log lays it out now.
int log_file_descriptor();
std::string log_line_now(spdlog::level::level_enum level, std::string_view text,
                         spdlog::source_loc where);

// The process-wide logger; writes to stdout at INFO until setup_logging runs.
spdlog::logger& logger();

}  // namespace regops

#define LOG_DEBUG(...) SPDLOG_LOGGER_DEBUG(&::regops::logger(), __VA_ARGS__)
#define LOG_INFO(...) SPDLOG_LOGGER_INFO(&::regops::logger(), __VA_ARGS__)
#define LOG_WARNING(...) SPDLOG_LOGGER_WARN(&::regops::logger(), __VA_ARGS__)
#define LOG_ERROR(...) SPDLOG_LOGGER_ERROR(&::regops::logger(), __VA_ARGS__)
#define LOG_CRITICAL(...) SPDLOG_LOGGER_CRITICAL(&::regops::logger(), __VA_ARGS__)
