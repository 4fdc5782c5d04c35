// Faults regops must survive with a clear message, exit 1, and no hang: peers
// that die, stall, redirect or present the wrong certificate, and a log that
// cannot be written.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "registry/registry_client.h"
#include "startup/vault.h"
#include "support/deletion.h"
#include "support/fake_registry.h"
#include "support/regops.h"
#include "support/tls.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using nlohmann::json;

// Sets regops against peers that die, trickle, stay silent, redirect, show bad certificates or
// send malformed replies, and against log paths that cannot be written, then checks the message
// the operator gets. In-process tests hand the failing call to error_of, which returns the
// exception's text; if nothing is thrown it records a failure and returns an empty string.
// End-to-end tests start regops through run_regops and check exit status and stderr. Where
// credentials could leak, the tests also look at what the peer received, since the message alone
// would not show that.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an error";
  return "";
}

TEST(Faults, RegistryDyingMidListReportsEveryOutcomeThenStops) {
  // Each tag its own image; the registry is gone once the loop has listed
  // the tags and looked every one up again (both go out together), so that
  // every DELETE finds nobody.
  std::mutex m;
  // Requests may be handled on several threads at once, so both counters are touched only under m.
  int heads = 0, listings = 0;
  // The handler has to be written before the registry it stops exists, so it goes through this
  // pointer, which is set before the first request is sent.
  FakeRegistry* self = nullptr;
  auto stop_once_checked = [&] {
    // Either the listing or the third HEAD may come last, so both branches call this after
    // counting, and whichever completes the pair stops the server.
    if (heads == 3 && listings == 1) self->stop();
  };
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/r/tags/list") {
      std::lock_guard<std::mutex> lock(m);
      ++listings;
      stop_once_checked();
      res.set_content(R"({"name":"r","tags":["a","b","c"]})", "application/json");
      return;
    }
    std::string tag = req.path.substr(req.path.rfind('/') + 1);
    if (req.method == "HEAD") {
      std::lock_guard<std::mutex> lock(m);
      ++heads;
      stop_once_checked();
    }
    // The digest repeats the last character of the path: tag a gives sha256:aaa…a. The tags a, b
    // and c are hex digits, so each gets a well-formed digest of its own, and a request by digest
    // is answered with that same digest.
    res.set_header("Docker-Content-Digest", "sha256:" + std::string(64, tag.back()));
    res.status = req.method == "DELETE" ? 202 : 200;
  });
  self = &fake;
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  ::testing::internal::CaptureStdout();
  std::string error = error_of(
      [&] { sweep_and_delete({fake.url(), &creds, "", &http}, "r", {"a", "b", "c"}); });
  std::string out = ::testing::internal::GetCapturedStdout();
  // One dead connection must not swallow the rest: each of the three tags gets its own failure
  // line before the error is thrown.
  for (const char* tag : {"a", "b", "c"}) {
    EXPECT_NE(out.find(fmt::format("Failed to delete r:{}: Request to the registry failed: "
                                   "DELETE",
                                   tag)),
              std::string::npos)
        << out;
  }
  EXPECT_NE(error.find("Request to the registry failed: DELETE " + fake.url() +
                       "/v2/r/manifests/sha256:"),
            std::string::npos)
      << error;
}

TEST(Faults, APeerThatTricklesIsCutOffAtTheRequestBound) {
  // One byte every 2 s never trips the idle bound; the whole-request bound ends it.
  FakeRegistry fake([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      // The offset counts the bytes sent so far, one per call, so 15 bytes at 2 s each make the 30
      // s.
      if (offset >= 15) return false;  // stops by itself within 30 s
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // Once the client has hung up this returns false, which ends the reply instead of sleeping
      // on through the remaining bytes.
      return sink.is_writable() && sink.write(" ", 1);
    });
  });
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  http.request_bound_s = 5;
  auto start = std::chrono::steady_clock::now();
  std::string error = error_of([&] { regops::get_tags({fake.url(), &creds, "", &http}, "r"); });
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "The registry did not finish its reply to the tags request for r within 5 s");
  // Well under the 30 s the peer would take by itself, so it must have been the 5 s bound that
  // ended the request.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(Faults, PeerThatNeverAnswersTimesOutAfterThirtySeconds) {
  // Listening but never accepting: the connection opens, no reply ever comes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept call, so connecting
  // succeeds and only the wait for a reply can time out.
  ASSERT_EQ(listen(fd, 4), 0);
  // The socket was bound to port 0, which lets the kernel choose a free port; this reads back the
  // one it chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  auto start = std::chrono::steady_clock::now();
  std::string error = error_of([&] { regops::get_repositories({url, &creds, "", &http}); });
  auto waited = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  EXPECT_GE(waited, std::chrono::seconds(29));
}

TEST(Faults, RedirectToAnotherHostIsNotFollowed) {
  // This host answers with a valid catalog, so following the redirect would succeed and error_of
  // would report the missing error.
  FakeRegistry elsewhere([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(R"({"repositories":["stolen"]})", "application/json");
  });
  FakeRegistry registry([&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere.url() + "/v2/_catalog");
  });
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  std::string error =
      error_of([&] { regops::get_repositories({registry.url(), &creds, "", &http}); });
  EXPECT_NE(error.find("Registry refused the catalog request: 307"), std::string::npos)
      << error;
  EXPECT_TRUE(elsewhere.requests().empty()) << "credentials went to another host";
}

TEST(Faults, CertificatesThatMustBeRefused) {
  Scratch scratch;
  make_test_pki(scratch.path());
  const std::pair<const char*, const char*> cases[] = {
      {"rogue", "certificate"},        // signed by a CA we do not trust
      {"wrong-name", "127.0.0.1"},     // issued for another host
      {"expired", "expired"},
  };
  for (const auto& [cert, word] : cases) {
    VaultStandin vault(scratch, default_vault_config(), scratch.path(), cert);
    RunOptions options = regops_options(vault.addr());
    options.env["VAULT_CACERT"] = scratch.file("ca.crt");
    // Even --help reads from Vault first, so it is enough to reach the TLS handshake.
    RunResult r = run_regops(scratch, {"--help"}, options);
    EXPECT_EQ(r.status, 1) << cert;
    EXPECT_NE(r.err.find("Request to Vault failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(word), std::string::npos) << cert << ": " << r.err;
    EXPECT_TRUE(vault.requests().empty()) << "the token was sent to " << cert;
  }
  // Plain http where https is expected.
  VaultStandin plain(scratch, default_vault_config());
  // Dropping the four characters of "http" leaves "://" and the address, so the same port is now
  // addressed as https.
  std::string https = "https" + plain.addr().substr(4);
  RunResult r = run_regops(scratch, {"--help"}, regops_options(https));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Request to Vault failed"), std::string::npos) << r.err;
}

TEST(Faults, LogThatCannotBeWrittenStopsTheRun) {
  Scratch scratch;
  VaultStandin vault(scratch, default_vault_config());
  // The two paths fail at different moments: /dev/full opens normally and refuses the write, while
  // /proc refuses to create the file at all.
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/full", "Cannot write the log: "},            // a full disk
      {"/proc/regops.log", "Cannot open log file /proc/regops.log"},  // read-only
  };
  for (const auto& [path, message] : cases) {
    RunResult r = run_regops(scratch, {"-F", path, "-a", "clear-images"},
                             regops_options(vault.addr()));
    EXPECT_EQ(r.status, 1) << path;
    // An exact match: the run must end before clear-images prints anything.
    EXPECT_EQ(r.out, "Connected to Vault\n");
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// A peer that writes each reply as raw bytes: here an interim 103 Early
// Hints, whose Link must not be taken for the final reply's.
TEST(Faults, AnInterimReplysHeadersAreNotTheReplys) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<int> requests{0};
  std::thread peer([&] {
    const std::string body = R"({"repositories":["a"]})";
    const std::string reply =
        "HTTP/1.1 103 Early Hints\r\nLink: </v2/_catalog?from=hint>; rel=\"next\"\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    pollfd p{listener, POLLIN, 0};
    // The peer leaves after half a second without a new connection. That wait gives a wrongly
    // followed hint time to arrive and be counted, and lets join() return.
    while (poll(&p, 1, 500) > 0) {
      int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) break;
      ++requests;
      std::string got;
      char buf[4096];
      // The search for the blank line comes before the read: once the headers are complete the
      // client is waiting for its reply, and another read would block.
      for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = read(conn, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
      }
      if (write(conn, reply.data(), reply.size()) < 0) break;
      // Each connection carries a single request, so counting connections counts requests.
      close(conn);
    }
  });
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  nlohmann::json catalog;
  // An exception must not escape here: destroying the peer thread before it is joined would
  // terminate the whole test program.
  EXPECT_NO_THROW(catalog = regops::get_repositories({url, &creds, "", &http}));
  peer.join();
  close(listener);
  EXPECT_EQ(catalog["repositories"], nlohmann::json({"a"}));
  EXPECT_EQ(requests.load(), 1) << "the hint's next page was followed";
}

TEST(Faults, VaultRepliesThatAreNotASecret) {
  // The nesting limit applies to error replies too: a 404 with 100,000 open braces is reported as
  // too deep, while a 404 that is merely not JSON still reads as a missing secret. A redirect
  // without a Location shows its target as "?". Entries of errors are joined with "; ", and those
  // that are not text appear as JSON, so [7,{"a":null},"disk full"] becomes 7; {"a":null}; disk
  // full.
  const std::tuple<long, std::string, std::string> cases[] = {
      {200, "<html>oops</html>", "is not JSON"},
      {200, R"({"data":null})", "has no field \"value\""},
      {200, R"({"data":{"data":{"value":["x"]}}})", "is not a text"},
      {500, R"({"errors":["internal error"]})", "failed to read the secret"},
      {404, "not json", "There is no Vault secret"},
      {307, "", "with a redirect to ?"},
      {200, std::string(100000, '[') + std::string(100000, ']'), "nests deeper than 64 levels"},
      {404, R"({"data":)" + std::string(100000, '{'), "nests deeper than 64 levels"},
      {500, R"({"errors":[7,{"a":null},"disk full"]})",
       "failed to read the secret secret/docker/registry: 500 7; {\"a\":null}; disk full"},
  };
  for (const auto& [status, body, message] : cases) {
    regops::HttpResponse reply;
    reply.status = status;
    reply.body = body;
    std::string error = error_of([&] {
      regops::secret_from_reply(reply, "secret/docker/registry", "https://vault:8200");
    });
    EXPECT_NE(error.find(message), std::string::npos) << body << " -> " << error;
  }
}

TEST(Faults, SecretReplyThatIsNotJsonStopsTheRunEndToEnd) {
  Scratch scratch;
  json config = default_vault_config();
  // The password is planted in the malformed body so that the last check can tell whether the
  // parse error repeats any of it to the terminal.
  config["secret_reply"] = {{"status", 200}, {"body", "<html>" + kPassword + "</html>"}};
  VaultStandin vault(scratch, config);
  RunResult r = run_regops(scratch, {"--help"}, regops_options(vault.addr()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not JSON"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << "the body was quoted";
}

}  // namespace
}  // namespace regops_test
