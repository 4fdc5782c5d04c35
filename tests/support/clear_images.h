// The clear-images action against a real registry with scripted dialogs, as
// a test fixture: the registry and its seeder, the run's DEBUG log, and a run
// that returns what it printed with its sizes hidden.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/clear_images.h"
#include "common/logging.h"
#include "support/deletion.h"
#include "support/registry.h"
#include "support/scripted_dialogs.h"
#include "support/vault.h"

namespace regops_test {

class ClearImages : public ::testing::Test {
 protected:
  void SetUp() override { regops::setup_logging("DEBUG", scratch_.file("regops.log")); }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }

  regops::Registry registry() {
    return {server_.url(), &creds_, server_.ca_file(), &http_};
  }
  // Runs the action and returns what it printed.
  std::string clear(ScriptedDialogs& script) {
    ::testing::internal::CaptureStdout();
    try {
      regops::clear_images(registry(), script.dialogs());
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return hide_sizes(::testing::internal::GetCapturedStdout());
  }
  std::vector<std::string> log() { return split_lines(read_file(scratch_.file("regops.log"))); }
  // Seeds repo with one image per tag, each with its own digest.
  void seed_tags(const std::string& repo, const std::vector<std::string>& tags) {
    for (const std::string& t : tags) seed_.push_image(repo, t, repo + ":" + t);
  }

  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  regops::Credentials creds_{"corvane", kPassword};
  Seeder seed_{server_.url(), server_.ca_file(), creds_};
  regops::HttpClient http_;
};

}  // namespace regops_test
