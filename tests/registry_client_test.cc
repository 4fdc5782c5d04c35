// The registry client against what a registry might send: paginated
// listings, malformed replies, and names that must never reach a URL or the
// terminal. A fake registry in this process answers and records requests.
#include "registry/registry_client.h"

#include <gtest/gtest.h>

#include "cleanup/clear_images.h"
#include "registry/names.h"
#include "registry/pagination.h"
#include "common/logging.h"
#include "support/deletion.h"
#include "support/fake_registry.h"
#include "support/process.h"
#include "support/scripted_dialogs.h"

namespace regops_test {
namespace {

using nlohmann::json;
using Tags = std::vector<std::string>;

// A repository name is judged as components joined by single slashes. Inside a component, letters
// and digits may be separated by one dot, one or two underscores, or a run of hyphens, so
// a.b_c__d-e---f passes while a..b and a___b fail. A separator cannot begin or end the name, and
// upper case is refused here though tags allow it.
TEST(Names, DistributionGrammar) {
  for (const char* ok : {"a", "team/app", "a.b_c__d-e---f/g0", "library/nginx"}) {
    EXPECT_TRUE(regops::is_valid_repository(ok)) << ok;
  }
  for (const char* bad : {"", "UP", "../etc", "a//b", "/a", "a/", "a..b", "a___b", "a-",
                          "-a", "a?b", "a#b", "a%2Fb", "a b", "a\x1b[31m", "a\nb"}) {
    EXPECT_FALSE(regops::is_valid_repository(bad)) << bad;
  }
  // The limit covers the whole name and is inclusive: 255 characters pass, 256 fail.
  EXPECT_TRUE(regops::is_valid_repository(std::string(255, 'a')));
  EXPECT_FALSE(regops::is_valid_repository(std::string(256, 'a')));

  // Tags may hold upper case and start with an underscore, but a slash or colon is refused, since
  // either would change how a URL path or a repo:tag pair is split.
  for (const char* ok : {"v1", "_x", "1.0-rc.1_b", "LATEST"}) {
    EXPECT_TRUE(regops::is_valid_tag(ok)) << ok;
  }
  for (const char* bad : {"", ".x", "-x", "a/b", "a:b", "a b", "..", "a\x1b"}) {
    EXPECT_FALSE(regops::is_valid_tag(bad)) << bad;
  }
  // Both sides of the tag limit, so that an off-by-one in either direction shows.
  EXPECT_TRUE(regops::is_valid_tag(std::string(128, 'a')));
  EXPECT_FALSE(regops::is_valid_tag(std::string(129, 'a')));

  const std::string hex(64, 'a');
  EXPECT_TRUE(regops::is_valid_digest("sha256:" + hex));
  EXPECT_TRUE(regops::is_valid_digest("sha512:" + std::string(128, 'f')));
  // An algorithm outside the SHA family passes on its shape alone, with mixed-case text after the
  // colon. The lower-case hex rule tested below belongs to sha256 and must not be applied to this
  // one.
  EXPECT_TRUE(regops::is_valid_digest("multihash+base58:QmRZxt2b1FVZPNqd8hsiykDL3TdBDeTSPX9Kv46HmX4Gx8"));
  // Among these are upper-case hex, 63 digits, a path glued on after 64 good digits, a missing
  // colon and a missing algorithm. The entry ending in zz has 62 digits plus two letters, so its
  // length of 64 is right and it fails on its characters alone.
  for (std::string bad : {"sha256:" + std::string(64, 'A'), "sha256:" + hex.substr(1),
                          "sha256:" + hex + "/x", std::string("sha256"), ":" + hex,
                          "sha256:" + hex.substr(2) + "zz", std::string("junk"),
                          std::string("")}) {
    EXPECT_FALSE(regops::is_valid_digest(bad)) << bad;
  }
}

TEST(Pagination, NextLinkInLinkHeaders) {
  // nullopt means the listing is finished. A header that cannot be parsed throws instead, as the
  // second loop checks, so a broken link is not taken for the last page. rel is a space-separated
  // list, which is why "prev next" counts as next and gives /b.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {R"(</v2/_catalog?last=b&n=100>; rel="next")", "/v2/_catalog?last=b&n=100"},
      {R"(</v2/x?last=a%2Fb>;rel=next)", "/v2/x?last=a%2Fb"},
      {R"(</a>; rel="prev", </b>; rel="prev next")", "/b"},
      {R"(</a>; rel="prev")", std::nullopt},
      {R"(</b>; rel="next"; type="x")", "/b"},  // a later parameter keeps rel
  };
  for (const auto& [header, next] : cases) EXPECT_EQ(regops::next_link(header), next) << header;
  // In order: a target without angle brackets, a bracket left open, and a quoted value left open.
  for (const char* bad : {"/v2/_catalog", "</v2/_catalog; rel=next", R"(<a>; rel="next)"}) {
    EXPECT_THROW(regops::next_link(bad), std::runtime_error) << bad;
  }
}

TEST(Pagination, LinksStayOnTheRegistry) {
  const std::string base = "https://127.0.0.1:5000";
  // A link that is only a path is joined to the base, and an absolute one on the same registry is
  // kept. The %2F must come back undecoded, because the query is the registry's own marker for
  // where the next page starts.
  EXPECT_EQ(regops::resolve_next(base, "/v2/_catalog?last=a%2Fb&n=100"),
            base + "/v2/_catalog?last=a%2Fb&n=100");
  EXPECT_EQ(regops::resolve_next(base, base + "/v2/t/tags/list?last=x"),
            base + "/v2/t/tags/list?last=x");
  // The port 50001 case matters most: its text begins with the whole base ending in 5000, so a
  // plain prefix comparison would let it through. The double-slash form inherits the scheme but
  // changes the host, and /other/path stays on the host but leaves /v2/.
  for (std::string bad : {"https://evil.example/v2/_catalog", "//evil.example/v2/_catalog",
                          "http://127.0.0.1:5000/v2/_catalog",
                          "https://127.0.0.1:50001/v2/_catalog", "v2/_catalog",
                          "/other/path", "/v2/_catalog?last=a b", "/v2/x#frag"}) {
    EXPECT_THROW(regops::resolve_next(base, bad), std::runtime_error) << bad;
  }
}

void reply_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

class RegistryClient : public ::testing::Test {
 protected:
  // The Registry holds pointers to the fixture's creds_ and http_, so it must not outlive the
  // test. GoogleTest builds a new fixture for each test, but several fakes inside one test share
  // the same http_.
  regops::Registry registry(const FakeRegistry& fake) {
    return {fake.url(), &creds_, "", &http_};
  }
  regops::Credentials creds_{"corvane", "pw"};
  regops::HttpClient http_;
};

TEST_F(RegistryClient, CatalogPagesAreJoinedInOrderWithTheirQueryUntouched) {
  // Matching on req.target compares the undecoded request line. If the client decoded a%2Fb or put
  // back its own n=1000 in place of the registry's n=2, the request would fall through to the last
  // branch and the joined list would come out wrong.
  FakeRegistry fake([](const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/v2/_catalog?n=1000") {
      res.set_header("Link", R"(</v2/_catalog?last=a%2Fb&n=2>; rel="next")");
      reply_json(res, {{"repositories", {"a", "a/b"}}});
    } else if (req.target == "/v2/_catalog?last=a%2Fb&n=2") {
      res.set_header("Link", R"(</v2/_catalog?last=c&n=2>; rel="next")");
      reply_json(res, {{"repositories", {"c"}}});
    } else {
      reply_json(res, {{"repositories", {"d"}}});
    }
  });
  json catalog = regops::get_repositories(registry(fake));
  EXPECT_EQ(catalog["repositories"], json({"a", "a/b", "c", "d"}));
  EXPECT_EQ(fake.requests(),
            (Tags{"GET /v2/_catalog?n=1000", "GET /v2/_catalog?last=a%2Fb&n=2",
                  "GET /v2/_catalog?last=c&n=2"}));
}

TEST_F(RegistryClient, RegistryRefusingTheLargePageIsAskedAgainWithoutIt) {
  FakeRegistry fake([](const httplib::Request& req, httplib::Response& res) {
    // The refusal hangs on the exact page size, so a retry that kept n=1000 would get the same 400
    // again. The second request in the record carries no n at all, and the first refusal does not
    // reach the caller as an error.
    if (req.has_param("n") && req.get_param_value("n") == "1000") {
      return reply_json(res,
                        {{"errors", {{{"code", "PAGINATION_NUMBER_INVALID"},
                                      {"message", "invalid number of results requested"}}}}},
                        400);
    }
    reply_json(res, {{"name", "r"}, {"tags", {"v1"}}});
  });
  EXPECT_EQ(regops::get_tags(registry(fake), "r")["tags"], json({"v1"}));
  EXPECT_EQ(fake.requests(), (Tags{"GET /v2/r/tags/list?n=1000", "GET /v2/r/tags/list"}));
}

// One bad reply and the error it must cause. reply answers every request of its case, whatever the
// path, and message needs to be just a part of the exception's text.
struct BadListing {
  const char* name;
  std::function<void(httplib::Response&)> reply;
  const char* message;
};

TEST_F(RegistryClient, ListingFailuresStopWithAClearMessage) {
  // The loop case takes two requests: the first page is asked with n=1000, so its link to the bare
  // path is still new, and the second reply then links to itself. The two 400000-bracket bodies
  // would exhaust the stack of a parser that recursed without a depth limit. In the case with odd
  // error fields, the first 401 is the HTTP status and the second is the code from the body.
  const BadListing cases[] = {
      {"loop",
       [](httplib::Response& res) {
         res.set_header("Link", R"(</v2/_catalog>; rel="next")");
         reply_json(res, {{"repositories", {"a"}}});
       },
       "pages loop"},
      {"elsewhere",
       [](httplib::Response& res) {
         res.set_header("Link", R"(<http://127.0.0.2:1/v2/_catalog?n=1>; rel="next")");
         reply_json(res, {{"repositories", {"a"}}});
       },
       "leads away from"},
      {"not json", [](httplib::Response& res) { res.set_content("<html>", "text/html"); },
       "is not a JSON object"},
      {"array", [](httplib::Response& res) { reply_json(res, json::array({"a"})); },
       "is not a JSON object"},
      {"string", [](httplib::Response& res) { reply_json(res, {{"repositories", "a"}}); },
       "\"repositories\" that is not a list"},
      {"refused",
       [](httplib::Response& res) {
         reply_json(res, {{"errors", {{{"code", "DENIED"}, {"message", "no"}}}}}, 403);
       },
       "Registry refused the catalog request: 403 DENIED no"},
      {"error fields that are not texts",
       [](httplib::Response& res) {
         res.status = 401;
         res.set_content(R"({"errors":[{"code":401,"message":7},{"code":null,"message":[1]}]})",
                         "application/json");
       },
       "Registry refused the catalog request: 401 401 7; null [1]"},
      {"deeply nested refusal",
       [](httplib::Response& res) {
         res.status = 401;
         res.set_content(std::string(400000, '[') + std::string(400000, ']'), "application/json");
       },
       "Registry refused the catalog request: 401 [[[["},
      {"deeply nested catalog",
       [](httplib::Response& res) {
         res.set_content("{\"repositories\":" + std::string(400000, '[') +
                             std::string(400000, ']') + "}",
                         "application/json");
       },
       "The registry's reply to the catalog request nests deeper than 64 levels"},
      {"endless pages of names",
       [](httplib::Response& res) {
         // The counter gives each page a fresh link, so the loop check cannot end this case first.
         // At 250000 names a page, eight pages reach exactly 2000000, which is still allowed, and
         // the ninth goes over. A page is about 2.5 MB, well below the 16 MiB reply limit.
         static int page = 0;
         std::string names;
         for (int i = 0; i < 250000; ++i) names += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
         res.set_header("Link", "</v2/_catalog?page=" + std::to_string(++page) + ">; rel=\"next\"");
         res.set_content("{\"repositories\":[" + names + "]}", "application/json");
       },
       "lists more than 2000000 names"},
  };
  for (const BadListing& c : cases) {
    FakeRegistry fake([&](const httplib::Request&, httplib::Response& res) { c.reply(res); });
    try {
      regops::get_repositories(registry(fake));
      ADD_FAILURE() << c.name << ": expected an error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
    // Nine is the page on which the name limit trips; the other cases need at most the first page
    // and one more. Wrapping the literal in std::string compares the text rather than two
    // pointers.
    EXPECT_LE(fake.requests().size(), c.name == std::string("endless pages of names") ? 9u : 2u)
        << c.name;
  }
}

TEST_F(RegistryClient, HostileNamesAreNeverRequestedNorShownRaw) {
  Scratch scratch;
  // The DEBUG log goes to a scratch file so that its text can be checked at the end. The setting
  // lasts beyond this test, so it is put back to INFO once the run is over.
  regops::setup_logging("DEBUG", scratch.file("log"));
  const std::string digest_upper = "sha256:" + std::string(64, 'A');
  std::string accept;
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/manifests/") != std::string::npos) accept = req.get_header_value("Accept");
    if (req.path == "/v2/_catalog") {
      // Of ten entries one is usable. The number and the null show that an entry of the wrong type
      // is skipped like a badly spelled name, without failing the whole listing.
      reply_json(res, {{"repositories",
                        {"good/repo", "../etc", "bad\x1b[31m", "UP", "a?b", "a#b", "a%2Fb",
                         "with space", json(42), json(nullptr)}}});
    } else if (req.path == "/v2/good/repo/tags/list") {
      reply_json(res, {{"name", "good/repo"},
                       {"tags", {"ok", "bad tag", "../x", "t\x1b]0;pwn\x07", json(5), json(nullptr)}}});
    } else {
      // The manifest answers 200, but with a digest in upper-case hex. It must be treated as no
      // digest at all, although the log still quotes it.
      res.set_header("Docker-Content-Digest", digest_upper);
      res.status = 200;
    }
  });
  ScriptedDialogs script{"good/repo", Tags{"ok"}};
  ::testing::internal::CaptureStdout();
  regops::clear_images(registry(fake), script.dialogs());
  std::string out = ::testing::internal::GetCapturedStdout();
  regops::setup_logging("INFO", std::nullopt);

  EXPECT_EQ(out, "Digest not found in response headers\n");
  EXPECT_EQ(accept,
            "application/vnd.oci.image.index.v1+json,"
            "application/vnd.docker.distribution.manifest.list.v2+json,"
            "application/vnd.oci.image.manifest.v1+json,"
            "application/vnd.docker.distribution.manifest.v2+json");
  // The four media types are 39, 57, 42 and 52 characters long, 190 in all, and three commas with
  // no spaces make 193.
  EXPECT_EQ(accept.size(), 193u);
  // An ASSERT, because the next lines index into shown and must not run if a dialog was not
  // opened.
  ASSERT_EQ(script.shown.size(), 2u);
  EXPECT_EQ(script.shown[0].choices,
            (regops::ChoiceList{{"__ALL__", "[Select ALL]"}, {"good/repo", "good/repo"}}));
  EXPECT_EQ(script.shown[1].choices,
            (regops::ChoiceList{{"__ALL__", "[Select ALL]"}, {"ok", "ok"}}));
  EXPECT_EQ(fake.requests(),
            (Tags{"GET /v2/_catalog?n=1000", "GET /v2/good/repo/tags/list?n=1000",
                  "GET /v2/good/repo/manifests/ok"}))
      << "the plan's lookup found no digest: the list ends with no second lookup";
  std::string log = read_file(scratch.file("log"));
  // No raw escape byte may be in the log. The name appears with the four visible characters \x1b
  // in its place, which is what the next check looks for.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(log.find("Skipping repository with an invalid name: bad\\x1b[31m"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Digest for good/repo:ok is " + digest_upper), std::string::npos);
}

TEST_F(RegistryClient, HugeCatalogIsRefusedWithinBoundedMemory) {
  // The body is well-formed JSON of about 50 MB, closed properly after the last name, so its size
  // is the one reason to refuse it. Parsing it first and measuring afterwards would defeat the
  // limit.
  std::string huge = R"({"repositories":[)";
  while (huge.size() < 50'000'000) huge += R"("repository-with-a-long-name-0123456789",)";
  huge += R"("last"]})";
  FakeRegistry fake([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(huge, "application/json");
  });
  try {
    regops::get_repositories(registry(fake));
    ADD_FAILURE() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is larger than 16 MiB"), std::string::npos)
        << e.what();
  }
}

TEST_F(RegistryClient, DigestHeaderThatIsNotADigestStopsBeforeAnyDelete) {
  // nullopt sends no header, while the empty string sends one with no value; both must end the
  // same way. The fifth value starts with a perfect digest, so a check of its beginning alone
  // would let the path after it into a DELETE URL.
  const std::optional<std::string> headers[] = {
      std::nullopt, "", "junk", "sha256:" + std::string(64, 'A'),
      "sha256:" + std::string(64, 'a') + "/../../x", "sha256:" + std::string(63, 'a')};
  for (const std::optional<std::string>& header : headers) {
    FakeRegistry fake([&](const httplib::Request&, httplib::Response& res) {
      if (header) res.set_header("Docker-Content-Digest", *header);
      res.status = 200;
    });
    ::testing::internal::CaptureStdout();
    sweep_and_delete(registry(fake), "team/app", {"a", "b"});
    // Two tags were asked for and the message comes once: the first lookup without a digest ends
    // the run.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Digest not found in response headers\n");
    for (const std::string& r : fake.requests()) {
      EXPECT_FALSE(r.starts_with("DELETE")) << r << " " << header.value_or("-");
    }
  }
}

TEST_F(RegistryClient, OnlyA202IsADeletionAndTheBodyIsShownOnOneLine) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  // 200 and 204 are successes in HTTP but not the answer for an accepted deletion, so they count
  // as failures. An empty body leaves the space after the status, as in "204 ", and the trailing
  // \r\n of oops is dropped.
  const std::tuple<int, std::string, std::string> cases[] = {
      {202, "", "Successfully deleted team/app:a"},
      {200, "done", "Failed to delete team/app:a: 200 done"},
      {204, "", "Failed to delete team/app:a: 204 "},
      {500, "oops\r\n", "Failed to delete team/app:a: 500 oops"},
  };
  for (const auto& [status, body, line] : cases) {
    FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v2/team/app/tags/list") {
        res.set_content(R"({"name":"team/app","tags":["a"]})", "application/json");
        return;
      }
      // DELETE is answered before the digest header is set, so the status under test applies to
      // the deletion alone and the lookups before it succeed.
      if (req.method == "DELETE") {
        res.status = status;
        if (!body.empty()) res.set_content(body, "text/plain");
        return;
      }
      res.set_header("Docker-Content-Digest", digest);
    });
    ::testing::internal::CaptureStdout();
    bool all = sweep_and_delete(registry(fake), "team/app", {"a"});
    EXPECT_EQ(hide_sizes(::testing::internal::GetCapturedStdout()),
              line + "\n" +
                  (status == 202 ? "Frees up to … in team/app at the next garbage collection\n" : ""))
        << "the garbage-collection line is the run's to say, once: " << status;
    EXPECT_EQ(all, status == 202);
  }
}

TEST_F(RegistryClient, EveryNameIsCheckedBeforeAnyRequest) {
  FakeRegistry fake([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Docker-Content-Digest", "sha256:" + std::string(64, 'a'));
  });
  // The good tag stands first on purpose. Checking names one by one while deleting would have sent
  // requests for ok before reaching bad tag; the empty request record shows that the whole list is
  // checked up front.
  EXPECT_THROW(sweep_and_delete(registry(fake), "team/app", {"ok", "bad tag"}),
               std::invalid_argument);
  EXPECT_THROW(sweep_and_delete(registry(fake), "Team", {"ok"}), std::invalid_argument);
  EXPECT_TRUE(fake.requests().empty()) << "ok was deleted before bad tag was seen";
}

TEST_F(RegistryClient, TagsReplyWithoutTagsOrRefusedStops) {
  FakeRegistry fake([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/_catalog") {
      reply_json(res, {{"repositories", {"gone", "odd"}}});
    } else if (req.path == "/v2/gone/tags/list") {
      reply_json(res,
                 {{"errors",
                   {{{"code", "NAME_UNKNOWN"},
                     {"message", "repository name not known to registry"}}}}},
                 404);
    } else {
      // A 200 reply without "tags" is an error of its own. Reading it as an empty list would hide
      // a broken reply behind a run with nothing to do.
      reply_json(res, {{"name", "odd"}});
    }
  });
  for (const auto& [repo, message] :
       {std::pair<const char*, const char*>{
            "gone",
            "Registry refused the tags request for gone: 404 NAME_UNKNOWN repository name "
            "not known to registry"},
        {"odd", "The registry's reply to the tags request for odd has no \"tags\""}}) {
    ScriptedDialogs script{repo, Tags{"x"}};
    try {
      regops::clear_images(registry(fake), script.dialogs());
      ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
      // The whole text is compared here, since it must name the repository and, for a refusal,
      // carry the status, code and message.
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace regops_test
