/*
 * Turns a 401 reply that carries a Bearer challenge into a token and sends the request again with
 * it. send_with_tokens() drives this: it parses the challenge, asks the token service through
 * obtain(), swaps the Authorization header and resends. What it learns goes into the caller's
 * TokenCache, where a use such as "read team/app" leads to a grant key and the grant key to the
 * token. attach_known_token() reads the same cache before a request goes out, and can also build a
 * grant for a new repository from the scopes learned for another. Both ways pass check_realm()
 * before credentials go to a token service. The cache is changed without a lock here, so
 * concurrent callers have to take turns.
 */
#include "registry/token_auth.h"
#include "registry/refusals.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "common/json_reply.h"
#include "common/logging.h"
#include "term/output.h"
#include "common/text.h"
#include "common/time_text.h"
#include "common/url.h"

namespace regops {
namespace {

using Clock = std::chrono::system_clock;
using nlohmann::json;

// The cast matters: std::isalnum is undefined for negative values, which a plain char above 0x7F
// may have.
bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads one WWW-Authenticate value: challenges with their parameters.
class ChallengeReader {
 public:
  // Holds a view, not a copy, so the header value must outlive the reader.
  explicit ChallengeReader(std::string_view s) : s_(s) {}

  // Appends each challenge once its parameters are read completely. On false, the earlier ones
  // stay in `out` and the one being read is dropped.
  bool read(std::vector<Challenge>& out) {
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ',' || blank(s_[i_]))) ++i_;
      if (i_ >= s_.size()) return true;
      std::string_view scheme = token();
      if (scheme.empty()) return false;
      Challenge c{lower(scheme), {}};
      if (!read_params(c)) return false;
      out.push_back(std::move(c));
    }
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  void skip_blanks() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  // Takes the longest run of token characters at i_. An empty result means there was none, and i_
  // has not moved.
  std::string_view token() {
    size_t start = i_;
    while (i_ < s_.size() && is_tchar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // Expects i_ on the opening quote and leaves it just past the closing one. A backslash is
  // dropped and the character after it taken literally, so an escaped quote does not end the
  // value. Without a closing quote the result is nullopt.
  std::optional<std::string> quoted() {
    std::string value;
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '"') {
        ++i_;
        return value;
      }
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      value.push_back(s_[i_]);
    }
    return std::nullopt;
  }
  // Parameters up to the next challenge: a name not followed by "=" starts it.
  bool read_params(Challenge& c) {
    for (;;) {
      // Remembered so that a name which proves to be the next scheme can be given back. In `Bearer
      // realm="x", Basic realm="y"` the word Basic is read as a name, no "=" follows it, and i_
      // returns to before it for read() to take as a scheme.
      size_t before = i_;
      skip_blanks();
      std::string_view name = token();
      skip_blanks();
      if (name.empty() || i_ >= s_.size() || s_[i_] != '=') {
        i_ = before;
        return true;
      }
      ++i_;
      skip_blanks();
      // In "abc==" the name is "abc" and what follows its first "=" is another "=". Such padding
      // is skipped and no parameter is stored.
      if (i_ >= s_.size() || s_[i_] == ',' || s_[i_] == '=') {  // a token68
        while (i_ < s_.size() && s_[i_] == '=') ++i_;
      } else if (s_[i_] == '"') {
        std::optional<std::string> value = quoted();
        if (!value) return false;
        c.params[lower(name)] = *value;
      } else {
        // Assignment means that the last of several parameters with the same name wins.
        c.params[lower(name)] = std::string(token());
      }
      skip_blanks();
      if (i_ >= s_.size()) return true;
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  std::string_view s_;
  // Stays at or below s_.size(), which keeps the substr() in token() from throwing.
  size_t i_ = 0;
};

// Leaves the unreserved URL characters alone and writes other bytes as two hex digits:
// "repository:team/app:pull" becomes "repository%3Ateam%2Fapp%3Apull". The unsigned loop variable
// keeps bytes above 0x7F in the range that isalnum and the format expect.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The kind of use a request makes of the registry: tokens are kept per use,
// since one repository's reads all need the same grant.
std::string use_of(const HttpRequest& request, const std::string& registry_url) {
  // The registry URL is cut off by length, without comparing it, so request.url has to begin with
  // it. A GET of /v2/team/app/manifests/1 gives "read team/app"; the base /v2/ gives "read " with
  // an empty name.
  std::string_view path = request.url;
  path.remove_prefix(std::min(path.size(), registry_url.size()));
  path = path.substr(0, path.find('?'));
  if (path.starts_with("/v2/")) path.remove_prefix(4);
  std::string kind =
      request.method == "GET" || request.method == "HEAD" ? "read" : request.method;
  // No repository name starts with "_", so "_catalog" is no repository's use.
  if (path.starts_with("_catalog")) return kind + " _catalog";
  // rfind takes the last match, because a repository name may hold such a part itself:
  // "a/blobs/b/blobs/uploads/" belongs to "a/blobs/b".
  for (std::string_view part : {"/manifests/", "/tags/", "/blobs/", "/referrers/"}) {
    size_t at = path.rfind(part);
    if (at != std::string_view::npos) return kind + " " + std::string(path.substr(0, at));
  }
  return kind + " " + std::string(path);
}

// The set is sorted, so the same scopes give the same key in whatever order the registry listed
// them.
std::string grant_key(const BearerChallenge& c, const std::set<std::string>& scopes) {
  std::string key = c.realm + "\n" + c.service;
  for (const std::string& s : scopes) key += "\n" + s;
  return key;
}

// A use's kind and repository: "DELETE team/app" -> {"DELETE", "team/app"};
// no repository for the catalog or the base.
std::pair<std::string, std::string> kind_and_repo(const std::string& use) {
  size_t blank = use.find(' ');
  std::string repo = blank == std::string::npos ? "" : use.substr(blank + 1);
  if (repo.empty() || repo.starts_with("_")) repo.clear();
  return {use.substr(0, blank), repo};
}

// The scopes of a challenge with the repository's own name taken out
// ("repository:{repo}:pull" keeps "pull"), so that they can be asked for
// another repository; nullopt when none names it.
std::optional<ScopePattern> scope_pattern(const BearerChallenge& c,
                                          const std::set<std::string>& scopes,
                                          const std::string& repo) {
  // The closing colon keeps "team/app" from matching a scope of "team/app2".
  std::string marked = "repository:" + repo + ":";
  ScopePattern pattern{c.realm, c.service, {}, {}};
  for (const std::string& s : scopes) {
    if (s.starts_with(marked)) {
      pattern.actions.push_back(s.substr(marked.size()));
    } else {
      pattern.others.insert(s);
    }
  }
  if (pattern.actions.empty()) return std::nullopt;
  return pattern;
}

// Noted as soon as the registry asks, before the token is fetched, so that
// the requests drawn meanwhile already go with tokens of their own.
void learn_pattern(TokenCache& cache, const BearerChallenge& challenge,
                   const std::set<std::string>& scopes, const std::string& use) {
  auto [kind, repo] = kind_and_repo(use);
  // A challenge with an error is about the token that was sent, so its scopes are not taken as the
  // pattern for the kind.
  if (repo.empty() || !challenge.error.empty()) return;
  if (std::optional<ScopePattern> pattern = scope_pattern(challenge, scopes, repo)) {
    // try_emplace keeps the first pattern learned for a kind; later challenges do not replace it.
    cache.scopes_by_kind.try_emplace(kind, std::move(*pattern));
  }
}

// The challenge and scopes a pattern gives for `repo`.
std::pair<BearerChallenge, std::set<std::string>> from_pattern(const ScopePattern& pattern,
                                                               const std::string& repo) {
  // With the action "pull" and the repository "team/web" this adds "repository:team/web:pull" to
  // the scopes that name no repository.
  std::set<std::string> scopes = pattern.others;
  for (const std::string& a : pattern.actions) scopes.insert("repository:" + repo + ":" + a);
  return {BearerChallenge{pattern.realm, pattern.service, {}, ""}, std::move(scopes)};
}

// The token this run holds for the request's kind of use, if any.
const Token* held_for(const TokenCache& cache, const TokenPeer& peer,
                      const HttpRequest& request) {
  // The token may be past its renew_at, so callers that attach it check that first. The pointer
  // leads into by_grant and stays valid while other grants are added, as std::map does not move
  // its entries.
  auto use = cache.by_use.find(use_of(request, peer.registry_url));
  if (use == cache.by_use.end()) return nullptr;
  auto token = cache.by_grant.find(use->second);
  return token == cache.by_grant.end() ? nullptr : &token->second;
}

// Basic credentials and an earlier Authorization header both have to go, or a resend would carry
// two competing ones.
void use_token(HttpRequest& request, const Token& token) {
  request.auth = nullptr;
  std::erase_if(request.headers, [](const std::string& h) {
    return lower(h).starts_with("authorization:");
  });
  request.headers.push_back("Authorization: Bearer " + token.value);
}

// Returns the held token for this realm, service and scope set, or fetches one. `fresh` passes
// over a held token even if its time is not up, for when the registry has called it invalid. The
// reference leads into the cache.
Token& obtain(TokenCache& cache, const TokenPeer& peer, const BearerChallenge& challenge,
              const std::set<std::string>& scopes, bool fresh) {
  std::string key = grant_key(challenge, scopes);
  auto held = cache.by_grant.find(key);
  if (!fresh && held != cache.by_grant.end() && Clock::now() < held->second.renew_at) {
    return held->second;
  }
  // Must come before the request below, which carries the registry credentials to whatever address
  // the challenge named.
  check_realm(challenge.realm, peer);
  HttpRequest request;
  request.url = token_url(challenge, scopes);
  request.auth = peer.credentials;
  request.ca_file = peer.ca_file;
  std::string wanted;
  for (const std::string& s : scopes) wanted += (wanted.empty() ? "" : " ") + s;
  LOG_DEBUG("Asking the token service {} for {}", escape_control(challenge.realm),
            escape_control(wanted));
  // Taken before sending, so a slow reply shortens the token's counted life instead of stretching
  // it.
  Clock::time_point now = Clock::now();
  HttpResponse reply = peer.http->perform(request, "the token service");
  // The right side is evaluated first, so a reply that makes token_from_reply() throw leaves no
  // empty entry behind. An older token under the key is overwritten in place, and pointers to it
  // then see the new one.
  cache.by_grant[key] = token_from_reply(reply, challenge.realm, scopes, now);
  return cache.by_grant[key];
}

}  // namespace

std::vector<Challenge> parse_challenges(const std::vector<std::string>& header_values) {
  std::vector<Challenge> challenges;
  // Each value gets its own reader, so an unreadable one does not stop those after it.
  for (const std::string& value : header_values) ChallengeReader(value).read(challenges);
  return challenges;
}

std::optional<BearerChallenge> bearer_challenge(const HttpResponse& reply) {
  std::vector<std::string> values;
  for (const auto& [name, value] : reply.headers) {
    // The comparison is exact, so it relies on reply.headers holding names in lower case.
    if (name == "www-authenticate") values.push_back(value);
  }
  for (const Challenge& c : parse_challenges(values)) {
    if (c.scheme != "bearer") continue;
    auto get = [&](const char* name) {
      auto it = c.params.find(name);
      return it == c.params.end() ? std::string() : it->second;
    };
    BearerChallenge b{get("realm"), get("service"), {}, get("error")};
    // Without a realm there is nowhere to ask; a later Bearer challenge may still have one.
    if (b.realm.empty()) continue;
    std::string scope = get("scope");
    for (size_t start = 0; start < scope.size();) {
      // With no blank left, find() gives npos and min() turns it into the size, which ends the
      // loop after the last scope. Repeated blanks give empty pieces, which are skipped.
      size_t end = std::min(scope.find(' ', start), scope.size());
      if (end > start) b.scopes.push_back(scope.substr(start, end - start));
      start = end + 1;
    }
    return b;
  }
  return std::nullopt;
}

std::string token_url(const BearerChallenge& challenge,
                      const std::set<std::string>& scopes) {
  std::string url = challenge.realm;
  // A realm may bring its own query, in which case the first parameter is joined with "&". Each
  // scope becomes a scope parameter of its own.
  char joint = url.find('?') == std::string::npos ? '?' : '&';
  if (!challenge.service.empty()) {
    url += joint + std::string("service=") + percent_encode(challenge.service);
    joint = '&';
  }
  for (const std::string& s : scopes) {
    url += joint + std::string("scope=") + percent_encode(s);
    joint = '&';
  }
  return url;
}

void check_realm(const std::string& realm, const TokenPeer& peer) {
  std::optional<Url> url = parse_url(realm);
  if (!url || url->scheme != "https") {
    throw std::runtime_error(
        "The registry's token service " + escape_control(realm) +
        " is not a plain https address; regops sends credentials only "
        "over https");
  }
  std::optional<Url> registry = parse_url(peer.registry_url, "https");
  std::string registry_host = registry ? registry->host : "";
  // The registry's own host, on any port; another host only when listed.
  if (url->host == registry_host) return;
  for (const std::string& listed : peer.token_hosts) {
    // An entry without a port admits the host on any port, while "auth:8443" admits port 8443
    // alone. Entries that do not parse are passed over.
    std::optional<Url> trusted = parse_authority(listed);
    if (trusted && trusted->host == url->host &&
        (!trusted->port_written || trusted->port == url->port)) {
      return;
    }
  }
  throw std::runtime_error(
      fmt::format("The registry's token service is on {}, not on the registry's host {}; "
                  "regops sends "
                  "it no credentials. To trust it, list it in REGOPS_TOKEN_HOSTS",
                  authority(*url), registry_host));
}

Token token_from_reply(const HttpResponse& reply, const std::string& realm,
                       std::set<std::string> scopes, Clock::time_point now) {
  std::string where = escape_control(realm);
  if (reply.status != 200) {
    bool refused = reply.status == 401 || reply.status == 403;
    throw std::runtime_error(fmt::format(
        "The token service {} {}: {}", where,
        refused ? "refused the registry credentials" : "failed to give a token",
        reply.status));
  }
  json body = parse_reply(reply.body, "The reply of the token service " + where);
  if (!body.is_object()) {
    throw std::runtime_error("The reply of the token service " + where + " is not JSON");
  }
  const json* value = nullptr;
  // The order is the preference: "token" is used only if "access_token" is missing, empty or not a
  // string.
  for (const char* name : {"access_token", "token"}) {
    auto it = body.find(name);
    if (!value && it != body.end() && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      value = &*it;
    }
  }
  if (!value)
    throw std::runtime_error("The token service " + where + " answered without a token");
  const std::string& text = value->get_ref<const std::string&>();
  // The token is put into a header line as it is, where a line break would start another header.
  // Blanks, control characters and bytes outside ASCII are therefore refused.
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c <= 0x20 || c >= 0x7F; })) {
    throw std::runtime_error("The token service " + where +
                             " answered with a token that cannot be sent");
  }
  // Kept for the run at most: a day is more than any run takes.
  long lifetime = 60;
  // The 60 seconds stand when expires_in is missing, not a number or below 1. The cap is applied
  // before the cast, since converting a double too large for long is undefined.
  if (auto it = body.find("expires_in"); it != body.end() && it->is_number()) {
    double seconds = it->get<double>();
    if (seconds >= 1) lifetime = static_cast<long>(std::min(seconds, 86400.0));
  }
  // The token lives from when it was asked for, by our clock: a token
  // service whose clock is behind (issued_at long past) would otherwise have
  // every token renewed at once.
  auto margin = std::chrono::seconds(std::min(10L, lifetime / 4));
  // The margin is a quarter of the lifetime, at most 10 seconds: 300 seconds are renewed after
  // 290, 20 after 15.
  return {text, std::move(scopes), now + std::chrono::seconds(lifetime) - margin};
}

void note_basic_reply(TokenCache& cache, const HttpRequest& sent, const HttpResponse& reply) {
  // use_token() clears `auth`, so a success won with a token does not count as Basic being
  // accepted.
  if (sent.auth && reply.status >= 200 && reply.status < 300) cache.basic_answered = true;
}

void attach_known_token(TokenCache& cache, const TokenPeer& peer, HttpRequest& request,
                        bool may_fetch) {
  const Token* token = held_for(cache, peer, request);
  if (token && Clock::now() < token->renew_at) return use_token(request, *token);
  std::string use = use_of(request, peer.registry_url);
  auto [kind, repo] = kind_and_repo(use);
  auto pattern = cache.scopes_by_kind.find(kind);
  // Here the request goes out as it came, with whatever credentials it already carries.
  if (!may_fetch || repo.empty() || pattern == cache.scopes_by_kind.end()) return;
  auto [challenge, scopes] = from_pattern(pattern->second, repo);
  const Token& fetched = obtain(cache, peer, challenge, scopes, false);
  // Recorded after obtain() has returned, so a failed fetch leaves the use without a new grant.
  cache.by_use[use] = grant_key(challenge, scopes);
  use_token(request, fetched);
}

bool needs_token_fetch(const TokenCache& cache, const TokenPeer& peer,
                       const HttpRequest& request) {
  // These tests mirror those in attach_known_token() and have to change together with them.
  const Token* token = held_for(cache, peer, request);
  if (token && Clock::now() < token->renew_at) return false;
  auto [kind, repo] = kind_and_repo(use_of(request, peer.registry_url));
  return !repo.empty() && cache.scopes_by_kind.count(kind) > 0;
}

HttpResponse send_with_tokens(TokenCache& cache, const TokenPeer& peer,
                              HttpRequest request,
                              std::optional<HttpResponse> first_reply) {
  // What went out: a request that waited for its place may have taken a
  // token learned meanwhile in place of Basic.
  HttpRequest went = request;
  // The hook may change the request just before it goes out, so the wrapper runs it first and then
  // copies the result into `went`. With a first_reply nothing is sent here, and `went` stays the
  // request as given.
  if (!first_reply && request.just_before) {
    request.just_before = [&went, inner = request.just_before](HttpRequest& r) {
      inner(r);
      went = r;
    };
  }
  HttpResponse reply =
      first_reply ? std::move(*first_reply) : peer.http->perform(request, "the registry");
  // The resends below carry a token chosen here, which the caller's hook could otherwise replace.
  request.just_before = nullptr;
  note_basic_reply(cache, went, reply);
  // Without Basic credentials it went with the token held for its use.
  const Token* sent = went.auth ? nullptr : held_for(cache, peer, went);
  // A 401 that protects a tag is no want of a token.
  for (int round = 0; round < 2 && reply.status == 401 && !is_protection(reply); ++round) {
    std::optional<BearerChallenge> challenge = bearer_challenge(reply);
    if (!challenge) break;
    std::set<std::string> scopes(challenge->scopes.begin(), challenge->scopes.end());
    learn_pattern(cache, *challenge, scopes, use_of(request, peer.registry_url));
    // The registry names what was lacking, so the scopes of the token just sent are added. A token
    // for "pull" answered with a demand for "push" leads to one asked for both.
    if (challenge->error == "insufficient_scope" && sent) {
      scopes.insert(sent->scopes.begin(), sent->scopes.end());
    }
    const Token& token =
        obtain(cache, peer, *challenge, scopes, challenge->error == "invalid_token");
    use_token(request, token);
    reply = peer.http->perform(request, "the registry");
    sent = &token;
    // Any status but 401 shows that the token was accepted as such, even a 404, so later requests
    // of this use can start with it.
    if (reply.status != 401)
      cache.by_use[use_of(request, peer.registry_url)] = grant_key(*challenge, scopes);
  }
  return reply;
}

}  // namespace regops
