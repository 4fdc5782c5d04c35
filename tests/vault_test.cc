// The Vault step, end to end: the real binary against the Vault stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/model_registry.h"
#include "support/regops.h"
#include "support/tls.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using nlohmann::json;

struct VaultCase {
  const char* name;
  std::function<void(json&, EnvChanges&)> arrange;
  int status;
  const char* message;  // expected on stderr; nullptr for success
  size_t requests;      // how many requests reached the stand-in
};

json versions(std::initializer_list<json> list) { return {{"versions", list}}; }

// The request count tells how far a run came: 0 when the token is turned down before anything is
// sent, 1 when the token check fails, 2 when the secret was asked for as well. Each expected
// message is searched for as a part of stderr.
const VaultCase kCases[] = {
    {"TokenFromEnvironment", [](json&, EnvChanges&) {}, 0, nullptr, 2},
    {"EmptyToken", [](json&, EnvChanges& e) { e["VAULT_TOKEN"] = ""; }, 1,
     "Failed to authenticate with Vault: no token given\n", 0},
    {"RefusedToken", [](json&, EnvChanges& e) { e["VAULT_TOKEN"] = "tok-unknown"; }, 1,
     "Failed to authenticate with Vault: 403 permission denied\n", 1},
    {"RefusedWith400",
     [](json& c, EnvChanges& e) {
       // The same unknown token as in RefusedToken; only the status of the refusal differs, and
       // the message has to carry that number.
       e["VAULT_TOKEN"] = "tok-unknown";
       c["refusal_status"] = 400;
     },
     1, "Failed to authenticate with Vault: 400 permission denied\n", 1},
    {"RefusedWith401",
     [](json& c, EnvChanges& e) {
       e["VAULT_TOKEN"] = "tok-unknown";
       c["refusal_status"] = 401;
     },
     1, "Failed to authenticate with Vault: 401 permission denied\n", 1},
    // It could not travel as one header; sent, it would inject another.
    {"TokenWithALineBreakIsNeverSent",
     [](json&, EnvChanges& e) { e["VAULT_TOKEN"] = "a\nX-Evil: 1"; }, 1,
     "Failed to authenticate with Vault: the token holds a control character\n", 0},
    {"LatestVersionDeleted",
     [](json& c, EnvChanges&) {
       // The older version still has a readable value. The run must neither fall back to it nor
       // print it, which the check for LEAKCHECK covers.
       c["secrets"]["docker/registry"] =
           versions({{{"data", {{"value", "older-LEAKCHECK"}}}}, {{"deleted", true}}});
     },
     1, "The latest version of the Vault secret secret/docker/registry is deleted", 2},
    {"LatestVersionDestroyed",
     [](json& c, EnvChanges&) {
       c["secrets"]["docker/registry"] =
           versions({{{"data", {{"value", "older-LEAKCHECK"}}}}, {{"destroyed", true}}});
     },
     1, "The latest version of the Vault secret secret/docker/registry is destroyed", 2},
    {"NoSecretAtPath", [](json& c, EnvChanges&) { c["secrets"] = json::object(); }, 1,
     "There is no Vault secret at secret/docker/registry", 2},
    {"AccessDenied", [](json& c, EnvChanges&) { c["readers"] = json::array(); }, 1,
     "Vault denied access to the secret secret/docker/registry: 403 1 error occurred: * "
     "permission denied\n",
     2},
    {"Sealed", [](json& c, EnvChanges&) { c["sealed"] = true; }, 1,
     "is sealed or unavailable (503)", 1},
    {"StandbyRedirect",
     [](json& c, EnvChanges&) { c["redirect"] = "http://127.0.0.2:8200"; }, 1,
     "with a redirect to http://127.0.0.2:8200/v1/auth/token/lookup-self", 1},
    {"ValueIsANumber",
     [](json& c, EnvChanges&) {
       // 42 is valid JSON and the field exists, so this takes another path than a missing field:
       // the value must not be turned into the text "42".
       c["secrets"]["docker/registry"] = versions({{{"data", {{"value", 42}}}}});
     },
     1, "The field \"value\" of the Vault secret secret/docker/registry is not a text", 2},
    {"ValueMissing",
     [](json& c, EnvChanges&) {
       // The secret is readable and has data, but under another key, so the message must name the
       // missing field.
       c["secrets"]["docker/registry"] = versions({{{"data", {{"password", "x"}}}}});
     },
     1, "has no field \"value\" in its data", 2},
};

class VaultStep : public ::testing::TestWithParam<VaultCase> {};

TEST_P(VaultStep, OutcomeAndNoSecretShown) {
  const VaultCase& c = GetParam();
  Scratch scratch;
  json config = default_vault_config();
  EnvChanges env;
  c.arrange(config, env);
  VaultStandin vault(scratch, config);
  RunOptions run = regops_options(vault.addr());
  // Applied over the default options, so a row's own VAULT_TOKEN replaces the usual one.
  for (const auto& [k, v] : env) run.env[k] = v;
  RunResult r = run_regops(scratch, {"--help"}, run);

  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.message) {
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Two requests mean that the token was accepted, so the greeting must open stdout then and be
    // absent otherwise: AccessDenied has it, Sealed with its single request does not.
    EXPECT_EQ(r.out.find("Connected to Vault\n") == 0, c.requests == 2) << r.out;
    EXPECT_EQ(r.out.find("usage:"), std::string::npos) << "options parsed after a failure";
  } else {
    // rfind with position 0 can match only at the start, so this requires the greeting and the
    // usage text to be the first output.
    EXPECT_EQ(r.out.rfind("Connected to Vault\nusage: regops", 0), 0u) << r.out;
  }
  std::vector<json> requests = vault.requests();
  EXPECT_EQ(requests.size(), c.requests);
  // An unset variable counts as an empty token. The loop below checks nothing for rows in which no
  // request was made.
  const std::string token = run.env["VAULT_TOKEN"].value_or("");
  for (const json& req : requests) {
    EXPECT_EQ(req["token"], token);
    EXPECT_EQ(req["vault_request"], "true");
    // Searching for an empty text succeeds at position 0, so without this condition an empty token
    // would look like one leaked into the address.
    if (!token.empty()) {
      EXPECT_EQ(req["target"].get<std::string>().find(token), std::string::npos);
    }
  }
  // Both streams are searched, in failures as in success, for the password, the token and the
  // value of the superseded version.
  for (const std::string& secret : {kPassword, kToken, std::string("older-LEAKCHECK")}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
  }
}

// Names each test after its row, so a failure shows for example Sealed and not an index. Names
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VaultStep, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(VaultStepTransport, UnreachableVaultStopsTheRun) {
  Scratch scratch;
  // The port was free a moment ago and nothing is started on it, so the connection itself fails
  // and no Vault answer is involved.
  RunOptions run = regops_options("http://127.0.0.1:" + std::to_string(free_port()));
  RunResult r = run_regops(scratch, {"--help"}, run);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Request to Vault failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Connected to Vault"), std::string::npos);
}

TEST(VaultStepTransport, TlsTrustsVaultCacertAndRefusesOtherwise) {
  Scratch scratch;
  make_test_pki(scratch.path());
  VaultStandin vault(scratch, default_vault_config(), scratch.path());
  RunOptions run = regops_options(vault.addr());

  RunResult untrusted = run_regops(scratch, {"--help"}, run);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;

  run.env["VAULT_CACERT"] = scratch.file("ca.crt");
  RunResult trusted = run_regops(scratch, {"--help"}, run);
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out.rfind("Connected to Vault\n", 0), 0u);
}

TEST(VaultConventions, NamespaceCapathAndClientCertificatesAsTheVaultCliReadsThem) {
  Scratch scratch;
  make_test_pki(scratch.path());
  nlohmann::json config = default_vault_config();
  config["namespace"] = "team-a";
  config["client_ca"] = scratch.file("ca.crt");
  VaultStandin vault(scratch, config, scratch.path());
  RunOptions run = regops_options(vault.addr());
  // OpenSSL finds an authority in a directory by a file name made from a hash of its subject, so
  // the copied certificate is of no use until rehash has made that link.
  sh("mkdir " + scratch.file("cas") + " && cp " + scratch.file("ca.crt") + " " +
     scratch.file("cas") + " && openssl rehash " + scratch.file("cas") + " 2>/dev/null");
  run.env["VAULT_CAPATH"] = scratch.file("cas");

  // The server's certificate can already be checked through VAULT_CAPATH; the client certificate
  // is what is missing, and the request fails before Vault can judge the token.
  RunResult no_cert = run_regops(scratch, {"--help"}, run);
  EXPECT_EQ(no_cert.status, 1);
  EXPECT_NE(no_cert.err.find("Request to Vault failed: GET " + vault.addr()), std::string::npos)
      << no_cert.err;

  run.env["VAULT_CLIENT_CERT"] = scratch.file("client.crt");
  run.env["VAULT_CLIENT_KEY"] = scratch.file("client.key");
  // The connection now stands, so the failure moves on to authentication, because the token is not
  // accepted outside team-a.
  RunResult no_namespace = run_regops(scratch, {"--help"}, run);
  EXPECT_EQ(no_namespace.status, 1);
  EXPECT_NE(no_namespace.err.find("Failed to authenticate with Vault"), std::string::npos)
      << no_namespace.err;

  run.env["VAULT_NAMESPACE"] = "team-a";
  RunResult ok = run_regops(scratch, {"--help"}, run);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("Connected to Vault\n", 0), 0u);
  // The last recorded request must carry the namespace too, not just the token check.
  EXPECT_EQ(vault.requests().back()["namespace"], "team-a");

  // Each round starts from a copy of the working settings and spoils one variable, so the message
  // must name that variable and its path.
  for (const char* variable : {"VAULT_CLIENT_KEY", "VAULT_CAPATH", "VAULT_CACERT"}) {
    RunOptions broken = run;
    broken.env[variable] = scratch.file("missing.pem");
    RunResult r = run_regops(scratch, {"--help"}, broken);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(variable) + " names " + scratch.file("missing.pem") +
                         ", which cannot be read"),
              std::string::npos)
        << r.err;
  }
}

TEST(VaultStepTransport, TokenFromAPipeWhenTheEnvironmentHasNone) {
  Scratch scratch;
  VaultStandin vault(scratch, default_vault_config());
  RunOptions run = regops_options(vault.addr());
  // nullopt removes the variable, which differs from an empty value: an empty one is taken as the
  // token and refused, a missing one makes the program read stdin.
  run.env["VAULT_TOKEN"] = std::nullopt;
  // The line break ends the input line and must not become part of the token, which would then
  // hold a control character and be refused.
  run.stdin_text = kToken + "\n";
  RunResult r = run_regops(scratch, {"--help"}, run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Connected to Vault\n", 0), 0u) << "stdout carries no prompt: " << r.out;
  EXPECT_EQ(r.err.rfind("Valult root token : \n", 0), 0u) << "no terminal: stderr has it" << r.err;
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
  EXPECT_EQ(r.err.find(kToken), std::string::npos);

  // CI: the token on stdin, JSON on stdout into a parser, the log in a file.
  ModelRegistry registry;
  for (const char* tag : {"a", "b"}) registry.push("ci/old", tag);
  // The copy keeps the token on stdin and the missing variable, so this run signs in the same way.
  RunOptions ci = run;
  ci.env["REGOPS_REGISTRY_URL"] = registry.url();
  RunResult json_run = run_regops(scratch, {"-a", "clear-images", "--repository", "ci/old",
                                            "--tag", "*", "--output", "json", "-F",
                                            scratch.file("run.log"), "-L", "DEBUG",
                                            "--max-in-flight", "4"},
                                  ci);
  EXPECT_EQ(json_run.status, 0) << json_run.err;
  std::vector<std::string> lines = split_lines(json_run.out);
  // Two tag records and one summary make three lines; a greeting or prompt on stdout would add
  // another. ASSERT stops the test here, since back() on an empty list is undefined.
  ASSERT_EQ(lines.size(), 3u) << json_run.out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(nlohmann::json::parse(lines.back())["summary"]["deleted"], 2);
  EXPECT_TRUE(registry.tags("ci/old").empty());
  EXPECT_NE(read_file(scratch.file("run.log"))
                .find("Requests in flight to the registry: at most 4 (--max-in-flight)"),
            std::string::npos)
      << "the DEBUG log says the cap";

  run.stdin_text = "";  // end of input: an empty token
  RunResult empty = run_regops(scratch, {"--help"}, run);
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("Failed to authenticate with Vault"), std::string::npos);
}

}  // namespace
}  // namespace regops_test
