// Follows a registry's paginated listings: finds the rel="next" link in a
// Link header and resolves it against the registry's base address. A link to
// another scheme, host or port is refused, so credentials stay with the
// registry we were pointed at. The link's query is used as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace regops {

// The target of the rel="next" link, or nullopt when there is none. Throws
// when the header is malformed.
std::optional<std::string> next_link(std::string_view link_header);

// The absolute URL of `link` (a next-page link, or another address the
// registry sends, such as an upload's Location, named by `what`) on the
// registry at `base_url`, or throws.
std::string resolve_next(const std::string& base_url, const std::string& link,
                         const std::string& what = "next-page link");

}  // namespace regops
