/*
 * Splits addresses with libcurl's URL API and answers questions about the parts. parse_url() does
 * the main work: it refuses unwanted characters, lets libcurl parse, then normalises the host and
 * rejects what is not a plain http or https address. parse_authority() and redirect_target() build
 * on it, and the comparing functions rely on its normalised values without repeating that work.
 */
#include "common/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/text.h"

namespace regops {
namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A part the URL lacks comes back from libcurl as an error code, so nullopt also means "not
// written". libcurl allocates the text, hence the copy and curl_free().
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The text after the authority: "" when the URL is a bare base address.
std::string_view rest_of(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?", start);
  return end == std::string_view::npos ? std::string_view() : text.substr(end);
}

// A DNS name or IPv4 address of non-empty labels, or a bracketed IPv6 address.
bool is_host(const std::string& host) {
  if (host.starts_with("[")) {
    // The first character outside the address set must be the last one, the closing bracket.
    return host.size() > 2 && host.back() == ']' &&
           host.find_first_not_of("0123456789abcdef:.", 1) == host.size() - 1;
  }
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string::npos) {
    return false;
  }
  // Upper case is missing from the set because parse_url() lowers the host first.
  return host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-_") == std::string::npos;
}

}  // namespace

bool is_plain_url_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '#';
  });
}

std::optional<Url> parse_url(std::string_view text, std::string_view default_scheme) {
  if (text.empty() || !is_plain_url_text(text)) return std::nullopt;
  bool has_scheme = text.find("://") != std::string_view::npos;
  if (!has_scheme && default_scheme.empty()) return std::nullopt;
  std::string full = has_scheme ? std::string(text) : std::string(default_scheme) + "://" +
                                                          std::string(text);
  Handle u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  Url url;
  url.scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  url.host = lower(part(u.get(), CURLUPART_HOST).value_or(""));
  if (url.scheme != "https" && url.scheme != "http") return std::nullopt;
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD)) return std::nullopt;
  if (part(u.get(), CURLUPART_OPTIONS)) return std::nullopt;
  // Must come before is_host(), which refuses a final dot. Only one is dropped, so "host.." still
  // fails.
  if (!url.host.empty() && url.host.back() == '.') url.host.pop_back();
  if (!is_host(url.host)) return std::nullopt;
  url.port_written = part(u.get(), CURLUPART_PORT).has_value();
  url.port = std::stoi(part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0"));
  url.path = std::string(rest_of(full));
  return url;
}

std::optional<Url> parse_authority(std::string_view text) {
  // parse_url() would accept a path, so "/" is refused here, which also rules out a written
  // scheme.
  if (text.find_first_of("/?@") != std::string_view::npos) return std::nullopt;
  return parse_url(text, "https");
}

std::string authority(const Url& url) {
  return url.port_written ? url.host + ":" + std::to_string(url.port) : url.host;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<std::string> redirect_target(const std::string& from,
                                           const std::string& location) {
  std::optional<Url> origin = parse_url(from);
  if (!origin || !is_plain_url_text(location)) return std::nullopt;
  std::string target = location;
  // Only a path from the root is joined to the origin. "//other/x" and "next" name no scheme, so
  // parse_url() refuses them below.
  if (location.starts_with("/") && !location.starts_with("//")) {
    target = origin->scheme + "://" + origin->host + ":" + std::to_string(origin->port) + location;
  }
  std::optional<Url> to = parse_url(target);
  if (!to) return std::nullopt;
  if (to->scheme != "https" && !(to->scheme == "http" && origin->scheme == "http")) {
    return std::nullopt;
  }
  return target;
}

bool is_loopback(const Url& url) {
  if (url.host == "localhost" || url.host == "[::1]") return true;
  // 127.0.0.0/8, written as libcurl normalises IPv4 addresses: four numbers.
  if (!url.host.starts_with("127.")) return false;
  // A name that merely starts like the range fails: "127.0.0.1.example.com" stops at the "e".
  int dots = 0;
  for (char c : url.host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace regops
