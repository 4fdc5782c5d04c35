// The deletion path of clear-images without its dialogs: sweep the tags,
// plan, and carry the plan out, for tests of the deletion loop itself.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cleanup/deletion_loop.h"
#include "cleanup/deletion_plan.h"
#include "cleanup/sweep.h"

namespace regops_test {

// The last line of a run that deleted anything.
inline const std::string kSpaceNote =
    "The registry frees the space at its next garbage collection (registry garbage-collect, "
    "without --delete-untagged on distribution 2.x)\n";

// The space a repository's deletions free, as the lines say it, with the
// figure as hide_sizes() leaves it: the figures are checked where they are
// the point.
inline std::string space_lines(const std::string& repo) {
  return "Frees up to … in " + repo + " at the next garbage collection\n" + kSpaceNote;
}
inline std::string would_free(const std::string& repo) {
  return "Would free up to … in " + repo + "\n";
}

// The output with every "up to {size}" said as "up to …".
inline std::string hide_sizes(const std::string& out) {
  static const std::regex kSize("up to [0-9]+(\\.[0-9])? (B|KiB|MiB|GiB|TiB|PiB|EiB)");
  return std::regex_replace(out, kSize, "up to …");
}

// A run by the rules ends with its summary line ("Summary: …"): the lines
// before it. The summary's own counts are checked where they are the point.
inline std::string lines_before_summary(const std::string& out) {
  size_t at = out.rfind("Summary: ");
  EXPECT_TRUE(at != std::string::npos && (at == 0 || out[at - 1] == '\n') &&
              out.find('\n', at) == out.size() - 1)
      << "no summary last:\n" << out;
  return at == std::string::npos ? out : out.substr(0, at);
}

inline bool sweep_and_delete(const regops::Registry& registry, const std::string& repo,
                             const std::vector<std::string>& tags) {
  std::optional<regops::Sweep> sweep = regops::resolve_digests(registry, repo, tags, nullptr);
  regops::DeletionPlan plan = regops::make_plan(repo, tags, tags, *sweep);
  return regops::delete_image_tag(registry, plan).finished;
}

}  // namespace regops_test
