// What a registry's refusal of a DELETE means, read from its status and its
// error codes, so that the operator is told what to do rather than shown a
// raw status: a tag the registry protects (Harbor's immutable tags, Quay's,
// GitLab's protected tags), a manifest a list still uses, a user without
// the right to delete; and a listing refused for want of credentials, where
// the password came from. Decides nothing about what is deleted.
#pragma once

#include <string>

#include "common/credentials.h"
#include "net/http.h"

namespace regops {

enum class RefusalKind {
  kOther,
  kProtected,   // the registry protects the tag: no token or retry changes that
  kReferenced,  // a manifest list still uses the manifest
  kNoRight,     // the user may not delete in the repository
};

struct Refusal {
  RefusalKind kind = RefusalKind::kOther;
  std::string code;     // the registry's error code that told, escaped
  std::string message;  // its message, escaped
};

// Reads a reply to a DELETE of a manifest.
Refusal read_refusal(const HttpResponse& reply);

// A registry with deletes turned off (distribution's
// REGISTRY_STORAGE_DELETE_ENABLED=false answers 405 UNSUPPORTED): a 405
// that names no manifest list still using the manifest.
bool deletes_turned_off(const HttpResponse& reply);

// "{status} {CODE}" of a refusal, the first of its codes; the status alone
// when it names none.
std::string status_and_code(const HttpResponse& reply);

// Whether a 401 is a protection, not a want of credentials: no token
// fetched anew would change it.
bool is_protection(const HttpResponse& reply);

// For a read refused 401 that is no want of a right (the credentials
// themselves): " (the password is {source}, for user {user})", so that the
// operator knows which secret to look at; empty otherwise.
std::string where_the_password_is(const HttpResponse& reply, const Credentials& credentials);

}  // namespace regops
