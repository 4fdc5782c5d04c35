#include "cleanup/clear_images.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "common/interrupt.h"
#include "common/json_reply.h"
#include "term/output.h"
#include "cleanup/deletion_loop.h"
#include "cleanup/deletion_plan.h"
#include "cleanup/image_dates.h"
#include "cleanup/consent.h"
#include "cleanup/turns.h"
#include "cleanup/referrers.h"
#include "cleanup/repositories.h"
#include "registry/refusals.h"
#include "registry/names.h"
#include "cleanup/outcome.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/time_text.h"

namespace regops {
namespace {

using nlohmann::json;

// A step of a run with dialogs that waits on the registry: a signal there
// ends the run with its line, as it would once tags are chosen.
template <typename Step>
auto watched(Step step) -> decltype(step()) {
  InterruptWatch watch;
  return step();
}


bool contains_all_marker(const std::vector<std::string>& values) {
  return std::find(values.begin(), values.end(), ALL_VALUE) != values.end();
}

// Resolves every tag of the repository; nullopt when the operator cancelled.
std::optional<DeletionPlan> plan_deletion(const Registry& registry, const Dialogs& dialogs,
                                          const std::string& repo,
                                          const std::vector<std::string>& tags,
                                          const std::vector<std::string>& chosen,
                                          const std::set<std::string>& kept, bool untag) {
  std::string text = fmt::format("Checking {} of {}", counted(tags.size(), "tag", "tags"), repo);
  Progress window = dialogs.progress ? after_quiet_start(dialogs.progress(text)) : nullptr;
  std::optional<Sweep> sweep = resolve_digests(registry, repo, tags, window);
  if (window) window(tags.size(), tags.size());
  if (!sweep) return std::nullopt;
  DeletionPlan plan = make_plan(repo, tags, chosen, std::move(*sweep), kept, untag);
  warn_dangling(plan);
  find_referrers(registry, plan);
  warn_endless_referrers(plan);
  LOG_DEBUG("Checked {} of {}: {} chosen, {} going along, {} unchecked, {}",
            counted(tags.size(), "tag", "tags"), repo, chosen.size(), tags_along(plan),
            plan.unchecked.size(), counted(plan.graph.children.size(), "index", "indexes"));
  return plan;
}

// The one repository of a run with dialogs, picked from the catalog; none
// when the operator cancelled, or picked them all.
std::optional<std::string> pick_repository(const Registry& registry, const Dialogs& dialogs) {
  std::vector<std::string> repos = watched([&] { return catalog_names(registry); });
  std::optional<std::string> repo = dialogs.single_choice(
      "Select one service", "Choose a service:", make_choice_list(repos));
  if (!repo || repo->empty()) {
    say("Canceled");
    return std::nullopt;
  }
  if (*repo == ALL_VALUE) {
    say("Select a single repository");
    return std::nullopt;
  }
  return repo;
}

// The outcome of a tag a rule spares: the dry run says it would keep it, a
// real run logs that it kept it.
Outcome spared_outcome(const ClearOptions& options, const std::string& repo,
                       const TagDecision& d, const CreatedTimes& created) {
  const TagRules& rules = *options.rules;
  Outcome o{options.dry_run ? Action::kWouldKeep : Action::kKept, Reason::kUndated, repo, d.tag,
            "", "", "", ""};
  switch (d.why) {
    case Spared::kKeepPattern:
      o.reason = Reason::kKeepPattern;
      o.other = first_match(rules.keep, d.tag);
      break;
    case Spared::kNewest:
      o.reason = Reason::kNewest;
      o.other = std::to_string(rules.keep_last.value_or(0));
      break;
    case Spared::kYoung:
      o.reason = Reason::kYoung;
      o.other = rules.older_than_text.empty()
                    ? duration_text(rules.older_than.value_or(std::chrono::seconds(0)))
                    : rules.older_than_text;
      break;
    default:
      break;  // undated: kept in either run, said as the run says the rest
  }
  if (auto it = created.find(d.tag); it != created.end()) o.time = format_rfc3339(it->second);
  return o;
}

// The outcomes of the tags the rules spare, said once the sweep has looked
// them up, so that each carries its digest; at once where no sweep comes.
void report_spared(std::vector<Outcome>& spared, const DeletionPlan* plan) {
  if (plan && !spared.empty()) {
    // The sweep's digest, where it came; else what the dates' lookups said.
    // Only the spared tags are indexed: a repository may hold 100,000.
    std::map<std::string_view, Outcome*> by_tag;
    for (Outcome& o : spared) by_tag.emplace(o.tag, &o);
    for (auto [tag, digest] : checked_tags(*plan)) {
      if (auto it = by_tag.find(tag); it != by_tag.end()) it->second->digest = digest;
    }
  }
  for (const Outcome& o : spared) report(o);
  spared.clear();
}

// The tags to delete, by the rules or from the dialog; nullopt when there is
// nothing to do (the reason is printed). `spared`: the outcomes of the tags
// the rules spare, to report.
std::optional<std::vector<std::string>> pick_tags(const Registry& registry,
                                                  const Dialogs& dialogs,
                                                  const ClearOptions& options,
                                                  const std::string& repo,
                                                  const std::vector<std::string>& tags,
                                                  CreatedTimes& created,
                                                  std::vector<Outcome>& spared) {
  if (options.rules) {
    const TagRules& rules = *options.rules;
    ImageIds images;
    std::map<std::string, std::string> digests;
    if (needs_dates(rules)) {
      created = image_created(registry, repo, matching_tags(tags, rules), &images, &digests);
    }
    std::vector<std::string> chosen;
    for (TagDecision& d : decide_tags(tags, rules, created, std::chrono::system_clock::now(),
                                      images)) {
      if (d.why == Spared::kChosen) {
        chosen.push_back(std::move(d.tag));
      } else {
        spared.push_back(spared_outcome(options, repo, d, created));
        if (auto it = digests.find(spared.back().tag); it != digests.end()) {
          spared.back().digest = it->second;
        }
      }
    }
    if (chosen.empty()) {
      report_spared(spared, nullptr);
      if (options.repositories.size() == 1 && !has_wildcard(options.repositories[0])) {
        say("No tags match");
      }
      return std::nullopt;
    }
    return chosen;
  }
  std::optional<std::vector<std::string>> checked = dialogs.multiple_choice(
      "Select Services", "Choose one or more services:", make_choice_list(tags));
  if (!checked || checked->empty()) {
    say("Canceled");
    return std::nullopt;
  }
  return contains_all_marker(*checked) ? tags : *checked;
}

// The last line of an interrupted run, and its exit status: what a shell
// reports for the signal, or an interactive run's when the operator pressed
// Esc.
int report_interruption(size_t not_deleted, int sig = interrupted(), size_t not_reached = 0) {
  say_garbage_collection();
  record(interruption_line(not_deleted, not_reached), true);
  note_interrupted(not_deleted, not_reached);
  return sig == kOperatorStop ? 0 : exit_status_for(sig);
}

// Within a turn among many, the count goes to the run's one line instead.
int interruption(Turn* turn, size_t not_deleted, int sig = interrupted()) {
  if (!turn) return report_interruption(not_deleted, sig);
  turn->not_deleted += not_deleted;
  turn->signal = sig;
  return exit_status_for(sig);
}

// From the sweep to the last deletion, a signal or a closed stdout lets the
// requests in flight answer and every outcome be reported first.
int plan_and_delete(const Registry& registry, const Dialogs& dialogs,
                    const ClearOptions& options, const std::string& repo,
                    const std::vector<std::string>& tags, const std::vector<std::string>& chosen,
                    CreatedTimes created, std::vector<Outcome> spared, Turn* turn) {
  InterruptWatch watch;
  // A run by the rules shows no window, so that it needs no terminal; a line
  // on stderr when that is one, and one repository's alone holds it.
  Dialogs shown = dialogs;
  if (options.rules) shown.progress = turn ? nullptr : status_line;
  std::set<std::string> kept;
  if (options.rules) kept = kept_tags(tags, *options.rules, chosen);
  std::optional<DeletionPlan> plan;
  try {
    plan = plan_deletion(registry, shown, repo, tags, chosen, kept, options.untag);
  } catch (const RunInterrupted& e) {
    report_spared(spared, nullptr);
    return interruption(turn, chosen.size(), e.signal_number);
  } catch (...) {
    report_spared(spared, nullptr);
    throw;
  }
  report_spared(spared, plan ? &*plan : nullptr);
  if (interrupted() && interrupted() != kOperatorStop) return interruption(turn, chosen.size());
  if (!plan) {
    say("Canceled");
    return 0;
  }
  plan->created = std::move(created);
  if (options.dry_run) {
    print_plan(*plan);
    return dry_run_status(options, *plan);
  }
  if (!plan_agreed(dialogs, options, *plan)) return options.rules ? 1 : 0;
  LoopHooks hooks{[&](DeletionPlan& p) { return plan_agreed(dialogs, options, p); },
                  [&](const std::string& tag) {
                    return options.rules && matches_any(options.rules->keep, tag);
                  },
                  shown.progress};
  LoopResult result = delete_image_tag(registry, *plan, hooks);
  if (interrupted()) return interruption(turn, result.not_deleted);
  if (!result.agreed) return options.rules ? 1 : 0;
  // cron and CI must notice a clean-up that did not finish.
  return options.rules && !result.finished ? 1 : 0;
}

// One repository's clean-up: its tags, the chosen ones, the plan, the
// deletion; as one turn among many when `turn` is given.
int clear_repository(const Registry& registry, const Dialogs& dialogs,
                     const ClearOptions& options, const std::string& repo,
                     Turn* turn = nullptr) {
  json reply;
  try {
    reply = watched([&] { return get_tags(registry, repo); });
  } catch (const RunInterrupted&) {
    throw;
  } catch (const ListingRefused&) {
    throw;
  } catch (const std::exception& e) {
    // The registry did not answer: the repository is a failure in every
    // format, and the run ends with what it did.
    Outcome o{Action::kFailed, Reason::kListing, repo, "", "", "", "", ""};
    o.failure = e.what();
    report(o);
    throw RunEnded(e.what());
  }
  if (!reply.contains("tags")) {
    throw std::runtime_error("The registry's reply to the tags request for " + repo +
                             " has no \"tags\"");
  }
  if (reply["tags"].is_null()) {
    say("No tags for image");
    return 0;
  }
  std::vector<std::string> tags = valid_names(reply["tags"], is_valid_tag, "tag");
  reply = json();  // the names are held once, in `tags`
  if (turn) {
    turn->listed = true;
    turn->holds(tags.size());
  }
  if (options.rules) in_rule_order(tags);
  CreatedTimes created;
  std::vector<Outcome> spared;
  std::optional<std::vector<std::string>> chosen =
      pick_tags(registry, dialogs, options, repo, tags, created, spared);
  if (!chosen) return 0;
  return plan_and_delete(registry, dialogs, options, repo, tags, *chosen, std::move(created),
                         std::move(spared), turn);
}

// The repositories the run ended before: each says so in JSON.
void report_not_reached(const std::vector<std::string>& repos, size_t from = 0) {
  for (size_t i = from; i < repos.size(); ++i) {
    report({Action::kNotReached, Reason::kRunEnded, repos[i], "", "", "", "", ""});
  }
}

// One repository of a run by the rules; a listing the registry refuses is
// that repository's failure, and the run goes on.
int clear_one_by_the_rules(const Registry& registry, const Dialogs& dialogs,
                           const ClearOptions& options, const std::string& repo,
                           Turn* turn = nullptr) {
  try {
    return clear_repository(registry, dialogs, options, repo, turn);
  } catch (const ListingRefused& e) {
    Outcome o{Action::kFailed, Reason::kListing, repo, "", "", "", "", ""};
    o.failure = failure_of(Transferred{e.reply, ""}) +
                where_the_password_is(e.reply, *registry.credentials);
    report(o);
    return 1;
  }
}

// Many repositories, several at a time, each by its own plan; one line says
// how many chosen tags an interruption left, and how many repositories it
// came before their tags were listed. `reached`: the repositories whose
// tags were listed, or tried; each other one has its record.
int clear_many(const Registry& registry, const Dialogs& dialogs, const ClearOptions& options,
               const std::vector<std::string>& repos, size_t& reached) {
  TurnsDone done = run_turns(*registry.http, repos, [&](const std::string& repo, Turn& turn) {
    return clear_one_by_the_rules(registry, dialogs, options, repo, &turn);
  });
  report_not_reached(done.not_reached);
  if (int sig = done.signal ? done.signal : interrupted()) {
    reached = repos.size() - done.not_reached.size();
    return std::max(done.status,
                    report_interruption(done.not_deleted, sig, done.not_reached.size()));
  }
  // A registry that stopped answering ends the run before the rest.
  reached = done.started;
  report_not_reached(repos, done.started);
  return done.status;
}

// Every repository the patterns match, each by its own plan; the summary
// comes last whatever ends the run.
int clear_by_the_rules(const Registry& registry, const Dialogs& dialogs,
                       const ClearOptions& options) {
  named_repositories(options.repositories);
  reset_tally();
  // A run over many repositories reports what it did up to a signal, too.
  InterruptWatch watch;
  std::vector<std::string> repos;
  size_t reached = 0;   // repositories the summary counts
  bool many = false;    // and every other one has its record
  int status = 0;
  try {
    repos = matching_repositories(registry, options.repositories);
    if (repos.size() > 1) {
      many = true;
      status = clear_many(registry, dialogs, options, repos, reached);
    } else if (!repos.empty()) {
      stop_if_interrupted();
      ++reached;
      status = clear_one_by_the_rules(registry, dialogs, options, repos[0]);
    }
  } catch (const RunInterrupted& e) {
    status = report_interruption(0, e.signal_number);
    reached = std::max<size_t>(reached, 1);
  } catch (const RunEnded&) {
    status = 1;  // said already, as its repository's failure
    reached = std::max<size_t>(reached, 1);
  } catch (const std::exception& e) {
    status = 1;
    if (repos.empty()) {
      // The catalog could not be read: each pattern that needed it is a
      // listing that failed, in every format.
      report_catalog_failure(options.repositories, e.what());
    } else {
      // The registry stopped answering: the run ends, with what it did.
      emit_error_line(e.what());
      reached = std::max<size_t>(reached, 1);
    }
  }
  if (!many) report_not_reached(repos, reached);
  // What the run did was done in the repositories it reached.
  report_summary(reached, options.dry_run);
  // A reader that went away during the summary still learns it by the status.
  if (int sig = interrupted(); sig > 0 && status < 128) status = exit_status_for(sig);
  return status;
}

}  // namespace

int clear_images(const Registry& registry, const Dialogs& dialogs, const ClearOptions& options) {
  if (options.rules) return clear_by_the_rules(registry, dialogs, options);
  try {
    // The tags dialog: one repository, named or picked.
    std::optional<std::string> repo =
        options.repositories.empty()
            ? pick_repository(registry, dialogs)
            : std::optional(watched([&] {
                return matching_repositories(registry, options.repositories).at(0);
              }));
    if (!repo) return 0;
    reset_tally();
    try {
      int status = clear_repository(registry, dialogs, options, *repo);
      say_garbage_collection();
      return status;
    } catch (...) {
      say_garbage_collection();  // what went is still the registry's to collect
      throw;
    }
  } catch (const RunInterrupted& e) {
    if (e.at_dialog) throw;  // Ctrl-C in a dialog: nothing was under way
    return report_interruption(0, e.signal_number);
  }
}

}  // namespace regops
