// The token flow of registries that answer 401 with a Bearer challenge
// (distribution in token mode, GitLab, Quay): the challenge is read, a token
// is asked of the token service with the registry credentials, kept for the
// run, and the request is sent again with it. A Basic registry never sees any
// of it. Tokens are secrets: they go only into Authorization headers.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/http.h"

namespace regops {

// One challenge of a WWW-Authenticate header (RFC 7235): the scheme in lower
// case and its parameters, names in lower case, quoted values unescaped.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};

// Every challenge of the given header values, in order. A value that cannot
// be read gives what was read before the fault.
std::vector<Challenge> parse_challenges(const std::vector<std::string>& header_values);

struct BearerChallenge {
  std::string realm;
  std::string service;
  std::vector<std::string> scopes;  // the scope parameter, split at blanks
  std::string error;                // insufficient_scope, invalid_token, or ""
};

// The Bearer challenge of a 401 reply, if it offers one with a realm.
std::optional<BearerChallenge> bearer_challenge(const HttpResponse& reply);

struct Token {
  std::string value;
  std::set<std::string> scopes;
  std::chrono::system_clock::time_point renew_at;  // shortly before it expires
};

// The scopes a registry asked for one kind of request, with the
// repository's name taken out: "repository:{repo}:{action}" for each action,
// and scopes that name no repository as they came.
struct ScopePattern {
  std::string realm;
  std::string service;
  std::vector<std::string> actions;
  std::set<std::string> others;
};

// The tokens of one run, for one registry.
struct TokenCache {
  std::map<std::string, Token> by_grant;      // realm, service and scope set
  std::map<std::string, std::string> by_use;  // "read team/app" -> a by_grant key
  // The registry served a request sent with Basic credentials (note_basic_reply):
  // it takes them, and a batch need not learn that by sending one alone.
  bool basic_answered = false;
  // For each kind of request ("read", "DELETE"), the challenge a repository's
  // first such request was answered with, its repository name taken out of
  // the scopes: once a registry has asked for a token, the next repository's
  // request of that kind goes with one from the start.
  std::map<std::string, ScopePattern> scopes_by_kind;
};

// What the token flow needs of the registry it speaks for.
struct TokenPeer {
  std::string registry_url;        // https://host[:port]
  const Credentials* credentials;  // sent to the token service as Basic
  std::string ca_file;
  HttpClient* http;
  std::vector<std::string> token_hosts;  // REGOPS_TOKEN_HOSTS: host or host:port
};

// Notes that the registry takes Basic credentials when it served a request
// sent with them. A 401 asks for a token, and a refusal such as the 404 of a
// route it does not know may come before any check, so neither shows it.
void note_basic_reply(TokenCache& cache, const HttpRequest& sent, const HttpResponse& reply);

// Adds the token this run already holds for the request's kind of use, if
// any, in place of Basic credentials. Where it holds none but the registry
// has asked for tokens for that kind of request in another repository, it
// fetches one for the same scopes in this repository first (`may_fetch`);
// a token service that fails throws.
void attach_known_token(TokenCache& cache, const TokenPeer& peer, HttpRequest& request,
                        bool may_fetch = true);

// Whether attach_known_token() would fetch a token for the request first.
bool needs_token_fetch(const TokenCache& cache, const TokenPeer& peer, const HttpRequest& request);

// Sends `request` (already carrying Basic credentials or a known token) and,
// on a Bearer challenge, fetches a token and sends it again; at most two such
// rounds. Returns the last reply. Throws when the token service cannot give
// a token, or is not one we may send credentials to.
HttpResponse send_with_tokens(TokenCache& cache, const TokenPeer& peer,
                              HttpRequest request,
                              std::optional<HttpResponse> first_reply = std::nullopt);

// The token service URL for a challenge, each value URL-encoded.
std::string token_url(const BearerChallenge& challenge,
                      const std::set<std::string>& scopes);

// Throws unless `realm` is https on the registry's host or a trusted one.
void check_realm(const std::string& realm, const TokenPeer& peer);

// Reads a token service's reply; throws with a clear message when it holds
// no usable token. `now` is when the request was sent.
Token token_from_reply(const HttpResponse& reply, const std::string& realm,
                       std::set<std::string> scopes,
                       std::chrono::system_clock::time_point now);

}  // namespace regops
