// The last words of a clean-up (outcome.h): what a second signal writes for
// the repositories whose DELETEs stream, rendered as their lines and records
// are, and kept ready as each answer comes, since the signal waits for
// nothing.
#include <map>

#include <unistd.h>

#include "cleanup/outcome.h"
#include "common/interrupt.h"
#include "common/logging.h"
#include "term/output.h"

namespace regops {
namespace {

// What a second signal writes for each repository whose DELETEs stream, and
// how many of its chosen tags would stay undeleted: several repositories'
// deletions may stream at once, and the record names them all, then one
// "Interrupted" line.
struct LastWordsOf {
  std::string records, lines, logged;
  size_t not_deleted = 0;
};
std::map<std::string, LastWordsOf> g_last_words;

void publish_last_words() {
  if (g_last_words.empty()) return clear_last_words();
  std::string records, lines, logged;
  size_t not_deleted = 0;
  for (const auto& [repo, words] : g_last_words) {
    records += words.records;
    lines += words.lines;
    logged += words.logged;
    not_deleted += words.not_deleted;
  }
  std::string last = interruption_line(not_deleted);
  lines += last + "\n";
  logged += log_line_now(spdlog::level::warn, last, {__FILE__, __LINE__, ""});
  int lines_fd = lines_go_to_stderr() ? STDERR_FILENO : STDOUT_FILENO;
  set_last_words({{STDOUT_FILENO, std::move(records)},
                  {lines_fd, std::move(lines)},
                  {log_file_descriptor(), std::move(logged)}});
}

}  // namespace

void prepare_last_words(const std::string& repo, const std::vector<Outcome>& said,
                        size_t not_deleted) {
  std::string records, lines, logged;
  for (const Outcome& o : said) {
    std::string line = outcome_line(o);
    if (reporting_json()) {
      records += outcome_json(o) + "\n";
    } else {
      lines += line + "\n";
    }
    logged += log_line_now(spdlog::level::warn, line, {__FILE__, __LINE__, ""});
  }
  g_last_words[repo] = {std::move(records), std::move(lines), std::move(logged), not_deleted};
  publish_last_words();
}

void forget_last_words(const std::string& repo) {
  g_last_words.erase(repo);
  publish_last_words();
}

}  // namespace regops
