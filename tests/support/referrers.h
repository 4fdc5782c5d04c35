// What the referrers tests share: the media types of a signature bundle, an
// SBOM and an index, the rules that choose one tag of "app", a clean-up run
// in-process with its stdout, and the values a key takes in its records.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "cleanup/outcome.h"
#include "support/process.h"
#include "term/output.h"

namespace regops_test {

inline constexpr const char* kBundle = "application/vnd.dev.sigstore.bundle.v0.3+json";
inline constexpr const char* kSpdx = "application/spdx+json";
inline constexpr const char* kOciIndexType = "application/vnd.oci.image.index.v1+json";

inline regops::ClearOptions rules_for(const std::string& tag, bool dry_run) {
  return {.dry_run = dry_run, .repositories = {"app"},
          .rules = regops::TagRules{{tag}, {}, {}}};
}

// Stdout and the status of a run; with `as_json`, records instead of lines.
inline std::pair<int, std::string> clear(const regops::Registry& registry,
                                         const regops::ClearOptions& options,
                                         bool as_json = false) {
  regops::report_as_json(as_json);
  regops::lines_to_stderr(as_json);
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
  std::string out = ::testing::internal::GetCapturedStdout();
  regops::report_as_json(false);
  regops::lines_to_stderr(false);
  return {status, out};
}

// Each value of `key` in the JSON records of `out`, as JSON text.
inline std::set<std::string> json_lines_of(const std::string& out, const std::string& key) {
  std::set<std::string> values;
  for (const std::string& line : split_lines(out)) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record.contains(key)) values.insert(record[key].dump());
  }
  return values;
}

}  // namespace regops_test
