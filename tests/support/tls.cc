/*
 * Makes the test certificates by running openssl through sh: make_ca writes a self-signed pair,
 * and make_cert signs a new key's request with it, so a CA must exist before its certificates.
 * make_test_pki keeps to that order.
 */
#include "support/tls.h"

#include <fmt/core.h>

#include "support/process.h"

namespace regops_test {
namespace {

void make_ca(const std::string& dir, const std::string& name) {
  sh(fmt::format("cd {} && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                 "-subj '/CN=regops test {}' -keyout {}.key -out {}.crt 2>/dev/null",
                 dir, name, name, name));
}

void make_cert(const std::string& dir, const std::string& ca, const std::string& name,
               const std::string& san, const std::string& validity) {
  // The host goes into subjectAltName through an extension file, since TLS clients match it there
  // rather than in the CN.
  sh(fmt::format(
      "cd {0} && openssl req -newkey rsa:2048 -nodes -subj '/CN={1}' -keyout {1}.key "
      "-out {1}.csr 2>/dev/null && printf 'subjectAltName={2}\\n' > {1}.ext && "
      "openssl x509 -req -in {1}.csr -CA {3}.crt -CAkey {3}.key -CAcreateserial "
      "{4} -extfile {1}.ext -out {1}.crt 2>/dev/null",
      dir, name, san, ca, validity));
}

}  // namespace

void make_test_pki(const std::string& dir) {
  make_ca(dir, "ca");
  make_ca(dir, "rogue-ca");
  const std::string local = "IP:127.0.0.1,DNS:localhost";
  make_cert(dir, "ca", "server", local, "-days 2");
  make_cert(dir, "rogue-ca", "rogue", local, "-days 2");
  make_cert(dir, "ca", "wrong-name", "DNS:registry.invalid", "-days 2");
  // A negative day count ends the validity a day before now; the CA and names are those of
  // "server".
  make_cert(dir, "ca", "expired", local,
            "-days -1");
  make_cert(dir, "ca", "client", "DNS:regops-client", "-days 2");
}

}  // namespace regops_test
