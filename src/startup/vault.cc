/*
 * Gets the registry password out of Vault at start-up. obtain_registry_password takes the token,
 * learns from token_refusal whether Vault accepts it, and only then lets get_secret read the
 * secret. Both requests go through vault_get, and statuses that neither step handles itself end in
 * fail_on_status. The settings must be loaded first, as run does.
 */
#include "startup/vault.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/json_reply.h"
#include "term/output.h"
#include "common/settings.h"
#include "startup/token_prompt.h"

namespace regops {
namespace {

using nlohmann::json;

// The path has to start with a slash, since addr ends without one. The token goes into a header
// line unchanged, so it must have passed token_refusal, which turns away line breaks.
HttpResponse vault_get(const VaultClient& vault, const std::string& path) {
  HttpRequest req;
  req.url = vault.addr + path;
  req.headers = {"X-Vault-Token: " + vault.token, "X-Vault-Request: true"};
  if (!vault.name_space.empty()) req.headers.push_back("X-Vault-Namespace: " + vault.name_space);
  req.ca_file = vault.ca_file;
  req.ca_path = vault.ca_path;
  req.client_cert = vault.client_cert;
  req.client_key = vault.client_key;
  return vault.http->perform(req, "Vault");
}

// Vault's own words for a failure: its "errors" array, each entry as it came,
// never anything else of the body, which may hold the token or the secret.
// Vault writes several errors as one text over lines ("1 error occurred:\n\t*
// permission denied\n\n"): one line of it, each run of blanks one space.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only these four count as blanks; other control characters are left to escape_control in
    // vault_errors. A blank at the start or after another is dropped, so the example above becomes
    // "1 error occurred: * permission denied".
    bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!blank) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string vault_errors(const HttpResponse& r) {
  json body = parse_if_shallow(r.body);
  std::string text;
  // A body without an errors array gives an empty text; the entries a and b give "a; b". Line
  // breaks are folded before escaping, while one_line can still see them.
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const json& e : body["errors"]) {
      std::string shown = e.is_string() ? escape_control(one_line(e.get<std::string>()))
                                        : field_text(e);
      text += (text.empty() ? "" : "; ") + shown;
    }
  }
  return text;
}

// Being noreturn, it lets its callers end without a return value. The words in doing must fit
// after both "failed to" and "answered 307 to", as "check the token" does.
[[noreturn]] void fail_on_status(const std::string& addr, const HttpResponse& r,
                                 const std::string& doing) {
  if (r.status >= 300 && r.status < 400) {
    throw std::runtime_error(fmt::format(
        "Vault at {} answered {} to {} with a redirect to {}; set VAULT_ADDR to the "
        "active node",
        addr, r.status, doing, escape_control(r.header("location").value_or("?"))));
  }
  if (r.status == 503) {
    throw std::runtime_error(fmt::format("Vault at {} is sealed or unavailable (503) {}",
                                         addr, vault_errors(r)));
  }
  throw std::runtime_error(fmt::format("Vault at {} failed to {}: {} {}", addr,
                                       doing, r.status, vault_errors(r)));
}

// Vault answers 404 for a deleted version too, but then sends metadata beside a null data field,
// which tells it from a path that holds nothing. destroyed is written only when the result is
// true, so the caller sets it beforehand.
bool latest_version_gone(const json& body, bool* destroyed) {
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) {
    return false;
  }
  const json& data = body["data"];
  if (!data.contains("metadata") || !data["metadata"].is_object()) return false;
  if (data.contains("data") && !data["data"].is_null()) return false;
  const json& meta = data["metadata"];
  *destroyed = meta.contains("destroyed") && meta["destroyed"] == true;
  return true;
}

std::string password_from(const json& body, const std::string& where) {
  const json* node = &body;
  // Goes down one level per key: the outer data wraps the reply, the inner one holds the secret's
  // fields, so {"data":{"data":{"value":"x"}}} gives x. A level missing at any depth gives the
  // same message.
  for (const char* key : {"data", "data", kSecretField}) {
    if (!node->is_object() || !node->contains(key)) {
      throw std::runtime_error(fmt::format(
          "The Vault secret {} has no field \"{}\" in its data", where, kSecretField));
    }
    node = &(*node)[key];
  }
  if (!node->is_string()) {
    throw std::runtime_error(fmt::format(
        "The field \"{}\" of the Vault secret {} is not a text", kSecretField, where));
  }
  return node->get<std::string>();
}

}  // namespace

std::optional<std::string> token_refusal(const VaultClient& vault) {
  // An empty token, or one that could not travel as one header, is refused
  // without asking.
  if (vault.token.empty()) return "no token given";
  // With a signed char, bytes from 0x80 up would be negative and count as control characters.
  for (unsigned char c : vault.token) {
    if (c < 0x20 || c == 0x7F) return "the token holds a control character";
  }
  HttpResponse r;
  try {
    r = vault_get(vault, "/v1/auth/token/lookup-self");
  } catch (const std::runtime_error& e) {
    return std::string(e.what());
  }
  if (r.status == 200) return std::nullopt;
  if (r.status >= 400 && r.status < 500) {
    std::string errors = vault_errors(r);
    // A 403 with the error "permission denied" gives "403 permission denied"; without errors it
    // gives "403".
    return errors.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, errors);
  }
  fail_on_status(vault.addr, r, "check the token");
}

std::string secret_from_reply(const HttpResponse& r, const std::string& where,
                              const std::string& addr) {
  if (r.status == 200) {
    json body = parse_reply(r.body, "Vault's reply to the read of " + where);
    if (body.is_discarded()) {
      throw std::runtime_error("Vault's reply to the read of " + where + " is not JSON");
    }
    return password_from(body, where);
  }
  if (r.status == 404) {
    // This only picks the word in the message. A body that is not an object makes
    // latest_version_gone false, and the plain 404 message follows.
    bool destroyed = false;
    if (latest_version_gone(parse_reply(r.body, "Vault's reply to the read of " + where),
                            &destroyed)) {
      throw std::runtime_error(fmt::format(
          "The latest version of the Vault secret {} is {}; restore it or write a new "
          "version",
          where, destroyed ? "destroyed" : "deleted"));
    }
    throw std::runtime_error(
        fmt::format("There is no Vault secret at {} (404) on {}", where, addr));
  }
  if (r.status == 403) {
    throw std::runtime_error(fmt::format("Vault denied access to the secret {}: 403 {}",
                                         where, vault_errors(r)));
  }
  fail_on_status(addr, r, "read the secret " + where);
}

std::string get_secret(const VaultClient& vault, const std::string& path) {
  std::string where = fmt::format("{}/{}", kVaultMount, path);
  // The version 2 engine wants data after the mount: /v1/secret/data/docker/registry reads what
  // messages call secret/docker/registry.
  HttpResponse r = vault_get(vault, fmt::format("/v1/{}/data/{}", kVaultMount, path));
  return secret_from_reply(r, where, vault.addr);
}

std::string obtain_registry_password(HttpClient& http) {
  const Settings& s = settings();
  std::optional<std::string> token = process_env("VAULT_TOKEN");
  if (!token) token = read_token(kTokenPrompt);
  // Child processes (the docker client) inherit the token from here.
  setenv("VAULT_TOKEN", token->c_str(), 1);
  // The values follow the field order of VaultClient, and two swapped strings would still compile.
  // A CA file set for Vault wins over the general one.
  VaultClient client_vault{s.vault_addr,        *token,
                           s.vault_ca_file.empty() ? s.ca_file : s.vault_ca_file,
                           &http,               s.vault_ca_path,
                           s.vault_client_cert, s.vault_client_key,
                           s.vault_namespace};
  if (std::optional<std::string> why = token_refusal(client_vault)) {
    throw std::runtime_error("Failed to authenticate with Vault: " + *why);
  }
  say("Connected to Vault");
  return get_secret(client_vault, TOKEN_PATH);
}

}  // namespace regops
