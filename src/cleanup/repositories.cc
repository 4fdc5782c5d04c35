#include "cleanup/repositories.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "cleanup/outcome.h"
#include "cleanup/tag_rules.h"
#include "common/json_reply.h"
#include "common/text.h"
#include "registry/names.h"
#include "term/output.h"

namespace regops {
namespace {

using nlohmann::json;

// Harbor and GitLab list every repository only to administrators: where the
// credentials are good (the registry's base answers them) the refusal says
// what to do instead. Exact names never need the catalog.
json catalog_or_why_not(const Registry& registry) {
  try {
    return get_repositories(registry);
  } catch (const ListingRefused& e) {
    if (e.reply.status != 401 && e.reply.status != 403) throw;
    HttpRequest base = bare_request("GET", registry.url + "/v2/");
    base.purpose = "the registry's base";
    if (send_one(registry, std::move(base)).status != 200) throw;
    throw std::runtime_error(fmt::format(
        "The registry lists its repositories only to administrators ({}): name each repository "
        "with --repository NAME",
        e.reply.status));
  }
}

}  // namespace

std::vector<std::string> named_repositories(const std::vector<std::string>& patterns) {
  std::vector<std::string> names;
  for (const std::string& p : patterns) {
    if (has_wildcard(p)) continue;
    if (!is_valid_repository(p)) throw std::runtime_error("Not a repository name: " + escape_control(p));
    if (std::find(names.begin(), names.end(), p) == names.end()) names.push_back(p);
  }
  return names;
}

std::vector<std::string> catalog_names(const Registry& registry) {
  json catalog = catalog_or_why_not(registry);
  return valid_names(catalog.value("repositories", json::array()), is_valid_repository,
                     "repository");
}

std::vector<std::string> matching_repositories(const Registry& registry,
                                               const std::vector<std::string>& patterns) {
  std::vector<std::string> names = named_repositories(patterns), matched;
  // A name matches itself, with no catalog request.
  if (names.size() == patterns.size()) return names;
  std::set<std::string> listed;
  std::set<std::string> used;  // the patterns that matched something
  for (std::string& repo : catalog_names(registry)) {
    listed.insert(repo);
    for (const std::string& p : patterns) {
      if (matches_any({p}, repo)) used.insert(p);
    }
    if (matches_any(patterns, repo)) matched.push_back(std::move(repo));
  }
  for (const std::string& p : patterns) {
    if (has_wildcard(p) && !used.count(p)) {
      emit_error_line("No repository matches " + escape_control(p));
    }
  }
  for (const std::string& n : names) {
    if (!listed.count(n)) matched.push_back(n);  // named, though the catalog has it not
  }
  return matched;
}

void report_catalog_failure(const std::vector<std::string>& patterns, const std::string& why) {
  for (const std::string& p : patterns) {
    if (!has_wildcard(p)) continue;
    Outcome o{Action::kFailed, Reason::kListing, escape_control(p), "", "", "", "", ""};
    o.failure = why;
    report(o);
  }
}

}  // namespace regops
