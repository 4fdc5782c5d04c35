// One in-memory registry seeded by a test and a run of clear-images by the
// rules against it, in-process, with what it printed and its summary; the
// error body registries refuse with; and the check that a run's JSON
// reports gone exactly the tags the registry lost, and its text run the same
// counts. The registries' personalities are tested with these.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/tag_rules.h"
#include "common/credentials.h"
#include "support/model_registry.h"

namespace regops_test {

struct World {
  ModelRegistry model;
  regops::Credentials creds{"corvane", "pw"};

  struct Run {
    int status;
    std::string out;       // stdout with its sizes hidden, then stderr
    nlohmann::json summary;  // the JSON summary, when the run wrote JSON
  };

  // `max_in_flight` 0 leaves the limit to adapt.
  Run run(regops::TagRules rules, bool as_json = false, bool dry_run = false,
          std::vector<std::string> repositories = {"r"}, bool untag = false,
          size_t max_in_flight = 0);
};

// A refusal as registries write it: {"errors": [{"code", "message"}]}.
void refuse(httplib::Response& res, int status, const std::string& code,
            const std::string& message);
bool is_delete_of(const httplib::Request& req, const std::string& digest);

// The tags JSON reports gone, against the tags the registry lost; and the
// text run's summary against the JSON run's, on two registries seeded alike.
void expect_one_story(const std::function<void(World&)>& seed, const regops::TagRules& rules,
                      bool untag = false);

// Logging kept quiet while each test runs.
class Registries : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace regops_test
