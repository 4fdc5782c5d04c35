// Which repositories a clean-up works on: names as given, which need no
// catalog, or every repository of the catalog a shell pattern matches, in
// the catalog's order. A pattern that matches nothing is said, and a catalog
// the registry keeps for administrators says to name the repository instead.
// What becomes of each repository's tags is not decided here.
#pragma once

#include <string>
#include <vector>

#include "registry/registry_client.h"

namespace regops {

// The names given without wildcards; throws for one that is no repository
// name, before anything is asked of the registry.
std::vector<std::string> named_repositories(const std::vector<std::string>& patterns);

// The repository names of the catalog, those that are not valid names left out.
std::vector<std::string> catalog_names(const Registry& registry);

// The names as given, or, when any is a pattern, every repository of the
// catalog one matches, then the names the catalog lacks.
std::vector<std::string> matching_repositories(const Registry& registry,
                                               const std::vector<std::string>& patterns);

// The catalog the patterns needed could not be read: each pattern is a
// listing that failed, in every format.
void report_catalog_failure(const std::vector<std::string>& patterns, const std::string& why);

}  // namespace regops
