/*
 * Refusals are sorted by one function, read_refusal(), which tries the error codes in the reply's
 * body first and the Bearer challenge of a 401 after them. The other questions about a refusal
 * combine its answer with the HTTP status, so a code added to the tables changes their answers
 * too. kOther means that nothing was recognised.
 */
#include "registry/refusals.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "common/text.h"
#include "registry/registry_client.h"
#include "registry/token_auth.h"

namespace regops {
namespace {

// Codes that say the tag is protected; Harbor's PRECONDITION says so only
// when its message speaks of immutability.
constexpr std::string_view kProtectionCodes[] = {"TAG_IMMUTABLE", "PROTECTED_TAG",
                                                 "PROTECTED_MANIFEST", "IMMUTABLE_TAG"};
// Either code settles the kind whatever the status, unlike DENIED, which needs one.
constexpr std::string_view kReferenceCodes[] = {"VIOLATE_FOREIGN_KEY_CONSTRAINT",
                                                "MANIFEST_REFERENCED"};

// The table is taken by reference to keep its array type, so std::begin and std::end work for
// tables of different lengths.
bool listed(std::string_view code, const auto& table) {
  return std::find(std::begin(table), std::end(table), code) != std::end(table);
}

Refusal kind_of(const std::string& code, const std::string& message, long status) {
  // Lowered for the search only; the refusal carries the message as it came in.
  std::string lowered = lower(message);
  if (listed(code, kProtectionCodes) ||
      (code == "PRECONDITION" && lowered.find("immutable") != std::string::npos)) {
    return {RefusalKind::kProtected, code, message};
  }
  // DENIED depends on the status: with 405 the manifest is still referenced, with 403 the user
  // lacks the right, and with another status it stays kOther.
  if (listed(code, kReferenceCodes) || (status == 405 && code == "DENIED")) {
    return {RefusalKind::kReferenced, code, message};
  }
  if (status == 403 && code == "DENIED") return {RefusalKind::kNoRight, code, message};
  return {};
}

}  // namespace

Refusal read_refusal(const HttpResponse& reply) {
  for (const RegistryError& e : registry_error_list(reply)) {
    Refusal r = kind_of(e.code, e.message, reply.status);
    // An unrecognised entry does not end the search: UNKNOWN followed by TAG_IMMUTABLE still reads
    // as protected.
    if (r.kind != RefusalKind::kOther) return r;
  }
  // A token fetched for the DELETE's own scope was still short of it: the
  // token service did not grant the right.
  if (reply.status == 401) {
    std::optional<BearerChallenge> challenge = bearer_challenge(reply);
    if (challenge && challenge->error == "insufficient_scope") {
      return {RefusalKind::kNoRight, "insufficient_scope", ""};
    }
  }
  return {};
}

std::string where_the_password_is(const HttpResponse& reply, const Credentials& credentials) {
  if (reply.status != 401 || credentials.source.empty()) return "";
  // A recognised kind, such as a protected tag or insufficient_scope, means the password is not
  // what was refused.
  if (read_refusal(reply).kind != RefusalKind::kOther) return "";
  return " (the password is " + credentials.source + ", for user " + credentials.user + ")";
}

bool deletes_turned_off(const HttpResponse& reply) {
  // 405 with UNSUPPORTED is recognised by no rule and gives true; 405 with DENIED reads as
  // kReferenced and gives false.
  return reply.status == 405 && read_refusal(reply).kind == RefusalKind::kOther;
}

std::string status_and_code(const HttpResponse& reply) {
  std::vector<RegistryError> errors = registry_error_list(reply);
  // Only the first entry counts: if its code is empty, the status stands alone even when a later
  // entry has one.
  if (errors.empty() || errors[0].code.empty()) return std::to_string(reply.status);
  return std::to_string(reply.status) + " " + errors[0].code;
}

bool is_protection(const HttpResponse& reply) {
  // A protection reported with another status, such as 403, gives false, since the question is
  // only about a 401.
  return reply.status == 401 && read_refusal(reply).kind == RefusalKind::kProtected;
}

}  // namespace regops
