// One reading of every address regops is given or sent (the registry and
// Vault addresses, token realms, next-page links), parsed once with libcurl's
// URL API. Security checks compare what this gives, never the raw text, so
// that a look-alike host (a suffix, a prefix, userinfo, case, a trailing dot)
// cannot pass for the one we trust.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace regops {

struct Url {
  std::string scheme;  // "https" or "http"
  std::string host;    // lower case, no trailing dot; IPv6 in brackets
  int port = 0;        // as written, or the scheme's own
  bool port_written = false;
  std::string path;    // path and query as written; "" when there is none
};

// nullopt unless `text` is a plain http or https URL with a host: no
// userinfo, no fragment, no blanks, controls or bytes beyond ASCII.
// `default_scheme` is assumed when the text names none ("" requires one).
std::optional<Url> parse_url(std::string_view text, std::string_view default_scheme = "");

// "host" or "host:port", as written in REGOPS_TOKEN_HOSTS or a push target.
std::optional<Url> parse_authority(std::string_view text);

// host, with ":port" when the port was written: what docker calls the registry.
std::string authority(const Url& url);

// The same scheme, host and port: a peer that may receive what the other may.
bool same_origin(const Url& a, const Url& b);

// 127.0.0.0/8, ::1 or localhost: a peer on this machine.
bool is_loopback(const Url& url);

// Where a redirect from `from` to `location` leads, as an absolute URL, or
// nullopt when it may not be followed: anything but https, unless `from` is
// itself http. The caller sends no credentials there.
std::optional<std::string> redirect_target(const std::string& from, const std::string& location);

// No blanks, controls, "#" or bytes beyond ASCII: text that means one URL.
bool is_plain_url_text(std::string_view text);

}  // namespace regops
