/*
 * Answers token requests over https and signs the tokens with a key pair made at construction. A
 * request reaches handle on a server thread, is recorded, and then goes to override_reply, to
 * answer or to the normal path, in that order. The normal path checks the credentials, strips the
 * withheld actions from each scope and has mint turn the rest into a signed token. Tests can also
 * call mint directly, without a request.
 */
#include "standins/token_service.h"

#include <fmt/core.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/process.h"
#include "support/socket_options.h"

namespace regops_test {
namespace {

using nlohmann::json;

std::string base64(const unsigned char* data, size_t size, bool url) {
  // Every 3 bytes or part of them become 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a final NUL, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  if (!url) return out;
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL form swaps the two characters that have a meaning in URLs and, above, drops the
  // padding, as JWTs require.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string base64url(const std::string& s) {
  return base64(reinterpret_cast<const unsigned char*>(s.data()), s.size(), true);
}

// "repository:host:5000/a:pull,push" -> type, name, actions.
json access_of(const std::string& scope) {
  // The name may itself hold colons, as in host:5000/a, so the type ends at the first colon and
  // the actions start after the last. With fewer than two colons the result is null, and mint
  // leaves the scope out.
  size_t first = scope.find(':'), last = scope.rfind(':');
  if (first == std::string::npos || first == last) return nullptr;
  json actions = json::array();
  std::string list = scope.substr(last + 1);
  for (size_t start = 0; start <= list.size();) {
    // The last item has no comma after it, so its end is clamped to the list's size; start then
    // becomes size + 1 and ends the loop. For "pull,push" the ends are 4 and 9. Empty items are
    // skipped.
    size_t end = std::min(list.find(',', start), list.size());
    if (end > start) actions.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return {{"type", scope.substr(0, first)},
          {"name", scope.substr(first + 1, last - first - 1)},
          {"actions", actions}};
}

// The scope with the withheld actions taken out.
std::string without(const std::string& scope, const std::set<std::string>& withheld) {
  size_t last = scope.rfind(':');
  if (last == std::string::npos || withheld.empty()) return scope;
  std::string kept;
  std::string list = scope.substr(last + 1);
  for (size_t start = 0; start <= list.size();) {
    size_t end = std::min(list.find(',', start), list.size());
    std::string action = list.substr(start, end - start);
    if (!action.empty() && !withheld.count(action)) kept += (kept.empty() ? "" : ",") + action;
    start = end + 1;
  }
  // With push withheld, "repository:a:pull,push" becomes "repository:a:pull". If nothing is kept,
  // the scope ends in a colon and the token carries an entry with no actions, so the service still
  // answers with a token rather than an error.
  return scope.substr(0, last + 1) + kept;
}

std::string sign_es256(const std::string& key_file, const std::string& input) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(key_file.c_str(), "r"),
                                                  &std::fclose);
  if (!f) throw std::runtime_error("cannot read " + key_file);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  size_t size = 0;
  // With a null output buffer EVP_DigestSign only reports the largest size the signature can have.
  // The second call sets size to the real length, which varies because DER drops leading zeros.
  if (!key ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw std::runtime_error("cannot sign a token");
  }
  std::vector<unsigned char> der(size);
  EVP_DigestSign(ctx.get(), der.data(), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // JWS wants the raw r || s, 32 bytes each, not DER.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)), &ECDSA_SIG_free);
  unsigned char raw[64];
  // The padded form keeps leading zeros, so r and s always fill their 32 bytes and a reader can
  // split them at the middle.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32);
  return base64(raw, 64, true);
}

std::string certificate_der_base64(const std::string& cert_file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(cert_file.c_str(), "r"),
                                                  &std::fclose);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) throw std::runtime_error("cannot read " + cert_file);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  // The x5c header takes ordinary base64 with padding, unlike the other parts of the token.
  std::string out = base64(der, static_cast<size_t>(n), false);
  OPENSSL_free(der);
  return out;
}

}  // namespace

TokenService::TokenService(const std::string& dir, std::string user, std::string password)
    : dir_(dir),
      user_(std::move(user)),
      password_(std::move(password)),
      server_((dir + "/server.crt").c_str(), (dir + "/server.key").c_str()) {
  // The curve must be P-256 to match the ES256 header that mint writes, and -nodes leaves the key
  // unencrypted so that sign_es256 can read it without a passphrase. Both files are written before
  // the server starts, since mint reads them for each token.
  sh(fmt::format(
      "cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj '/CN=regops test token signing' "
      "-keyout token-signing.key -out token-signing.crt 2>/dev/null",
      dir));
  answer_like_go(server_);
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  });
  // The port is bound before the thread starts, so realm can name it as soon as the constructor
  // returns. The wait below lets callers connect at once.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

TokenService::~TokenService() {
  // Stopping makes listen_after_bind return; without it the join would wait forever.
  server_.stop();
  thread_.join();
}

std::string TokenService::realm(const std::string& host) const {
  return fmt::format("https://{}:{}/token", host, port_);
}

// A negative lifetime gives a token that has already expired: -60 puts exp a minute in the past.
// Scopes are taken as given, without regard to withheld, which only handle applies.
std::string TokenService::mint(const std::vector<std::string>& scopes,
                               long lifetime) const {
  long now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  static int serial = 0;
  json access = json::array();
  for (const std::string& s : scopes) {
    if (json a = access_of(s); !a.is_null()) access.push_back(a);
  }
  json header = {{"alg", "ES256"},
                 {"typ", "JWT"},
                 {"x5c", {certificate_der_base64(signing_cert())}}};
  json claims = {{"iss", kTokenIssuer},
                 {"sub", user_},
                 {"aud", kTokenServiceName},
                 {"exp", now + lifetime},
                 {"nbf", now - 10},
                 {"iat", now},
                 {"jti", fmt::format("t{}-{}", now, ++serial)},
                 {"access", access}};
  // The signature covers exactly these encoded bytes, so the same string must be both signed and
  // sent.
  std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  return input + "." + sign_es256(dir_ + "/token-signing.key", input);
}

void TokenService::handle(const httplib::Request& req, httplib::Response& res) {
  TokenRequest record{
      req.get_header_value("Host"), req.get_param_value("service"), {}, false};
  for (size_t i = 0; i < req.get_param_value_count("scope"); ++i) {
    record.scopes.push_back(req.get_param_value("scope", i));
  }
  std::string expected =
      "Basic " +
      base64(reinterpret_cast<const unsigned char*>((user_ + ":" + password_).data()),
             user_.size() + 1 + password_.size(), false);
  record.had_credentials = req.get_header_value("Authorization") == expected;
  {
    // Recorded before any reply is chosen, so refused and overridden requests are seen by tests
    // too. The lock is released before the callbacks run, so they may call requests().
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(record);
  }
  if (override_reply) return override_reply(res);
  if (answer && answer(record, res)) return;
  if (!record.had_credentials) {
    res.status = 401;
    res.set_content(R"({"details":"invalid credentials"})", "application/json");
    return;
  }
  std::vector<std::string> granted;
  for (const std::string& scope : record.scopes) granted.push_back(without(scope, withheld));
  std::string token = mint(granted, expires_in);
  res.set_content(
      json{{"token", token}, {"access_token", token}, {"expires_in", expires_in}}.dump(),
      "application/json");
}

std::vector<TokenRequest> TokenService::requests() {
  // Returns a copy, as server threads may add to the list while the caller reads it.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace regops_test
