// A throwaway PKI for TLS tests, made with the openssl command: a CA, a server
// certificate for 127.0.0.1 and localhost, and certificates that must be
// refused (another CA, another name, expired).
#pragma once

#include <string>

namespace regops_test {

// Writes into `dir`: ca.crt, server.crt/.key (signed by ca, for 127.0.0.1),
// and the refused ones: rogue-ca.crt with rogue.crt/.key (signed by another
// CA), wrong-name.crt/.key (for another host) and expired.crt/.key; and
// client.crt/.key, a client certificate signed by ca.
void make_test_pki(const std::string& dir);

}  // namespace regops_test
