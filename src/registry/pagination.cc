/*
 * A Link header is read in one pass by an index that next_link() and its helpers move forward
 * together, stopping at the first link marked as next. resolve_next() then turns such a target
 * into a URL that may be requested, or throws. Text from the registry is escaped before it goes
 * into an error message.
 */
#include "registry/pagination.h"

#include <stdexcept>

#include "term/output.h"
#include "common/url.h"

namespace regops {
namespace {

[[noreturn]] void malformed(std::string_view header) {
  throw std::runtime_error("The registry sent a malformed Link header: " +
                           escape_control(header));
}

// An index at or past the end, npos included, comes back unchanged, so callers need no check of
// their own before calling.
size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Reads one parameter (name, optional =value, quoted or not) at i; returns
// whether it is rel with "next" among its space-separated values.
bool read_param(std::string_view h, size_t& i) {
  size_t name_end = h.find_first_of("=;,", i);
  std::string_view name = h.substr(i, name_end - i);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  // This is npos when the name runs to the end of the header; the bounds checks here and in
  // next_link() then take it as the end.
  i = name_end;
  std::string value;
  if (i < h.size() && h[i] == '=') {
    i = skip_blanks(h, i + 1);
    if (i < h.size() && h[i] == '"') {
      // A quoted value is taken up to its closing quote, so a ";" or "," inside it does not end
      // the parameter.
      size_t close = h.find('"', i + 1);
      if (close == std::string_view::npos) malformed(h);
      value = h.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t end = h.find_first_of(";,", i);
      value = h.substr(i, end - i);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      i = end;
    }
  }
  if (name != "rel") return false;
  // For "prev next" the first turn compares "prev", the second starts at 5 and matches "next".
  // Whole words are compared, so "nextpage" does not match.
  for (size_t start = 0; start <= value.size();) {
    size_t space = value.find(' ', start);
    if (value.substr(start, space - start) == "next") return true;
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> next_link(std::string_view h) {
  size_t i = 0;
  for (;;) {
    i = skip_blanks(h, i);
    while (i < h.size() && (h[i] == ',' || h[i] == ' ' || h[i] == '\t')) ++i;
    if (i >= h.size()) return std::nullopt;
    if (h[i] != '<') malformed(h);
    size_t close = h.find('>', i);
    if (close == std::string_view::npos) malformed(h);
    std::string target(h.substr(i + 1, close - i - 1));
    i = skip_blanks(h, close + 1);
    bool is_next = false;
    while (i < h.size() && h[i] == ';') {
      i = skip_blanks(h, i + 1);
      // read_param() stands first because it also moves i: with the operands swapped, a parameter
      // after rel="next" would not be consumed.
      is_next = read_param(h, i) || is_next;
      i = skip_blanks(h, i);
    }
    // After its parameters a link must end at a comma or at the end of the header; stray text
    // after a closing quote is refused.
    if (i < h.size() && h[i] != ',') malformed(h);
    if (is_next) return target;
  }
}

std::string resolve_next(const std::string& base_url, const std::string& link,
                         const std::string& what) {
  if (!is_plain_url_text(link)) {
    throw std::runtime_error("The registry's " + what + " is not a plain URL: " +
                             escape_control(link));
  }
  // A link starting with "//" names a host of its own, so it must not be appended to the base as a
  // path.
  bool relative = link.starts_with("/") && !link.starts_with("//");
  std::string url = relative ? base_url + link : link;
  std::optional<Url> next = parse_url(url), base = parse_url(base_url, "https");
  // A link that was not relative is taken whole, so this comparison is what keeps it on the
  // registry's own origin.
  if (!next || !base || !same_origin(*next, *base)) {
    throw std::runtime_error("The registry's " + what + " leads away from " + base_url + ": " +
                             escape_control(link));
  }
  if (!next->path.starts_with("/v2/")) {
    throw std::runtime_error("The registry's " + what + " is outside its API: " +
                             escape_control(link));
  }
  // Rebuilt on the base, so that what is followed is the registry as we named it.
  return base_url + next->path;
}

}  // namespace regops
