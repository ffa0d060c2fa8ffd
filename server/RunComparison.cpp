#include "RunComparison.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace {

std::map<std::string, RunComparison::Use> UsesByPath(const RunContents& run) {
  std::map<std::string, RunComparison::Use> uses;
  for (const auto& use : run.file_uses) {
    auto& entry = uses[use.path];
    (use.write ? entry.writers : entry.readers).insert(use.program);
  }
  return uses;
}

std::vector<std::string> Missing(const std::set<std::string>& from,
                                 const std::set<std::string>& in) {
  std::vector<std::string> out;
  std::set_difference(from.begin(), from.end(), in.begin(), in.end(), std::back_inserter(out));
  return out;
}

}  // namespace

RunComparison::RunComparison(const RunContents& a, const RunContents& b) {
  const std::set<std::string> programs_a(a.programs.begin(), a.programs.end());
  const std::set<std::string> programs_b(b.programs.begin(), b.programs.end());
  programs_only_a = Missing(programs_a, programs_b);
  programs_only_b = Missing(programs_b, programs_a);

  // One merge pass over both runs' paths in order.
  const auto uses_a = UsesByPath(a);
  const auto uses_b = UsesByPath(b);
  auto ia = uses_a.begin();
  auto ib = uses_b.begin();
  while (ia != uses_a.end() || ib != uses_b.end()) {
    if (ib == uses_b.end() || (ia != uses_a.end() && ia->first < ib->first)) {
      files_only_a.push_back({ia->first, ia->second, {}});
      ++ia;
    } else if (ia == uses_a.end() || ib->first < ia->first) {
      files_only_b.push_back({ib->first, {}, ib->second});
      ++ib;
    } else {
      if (ia->second.readers != ib->second.readers || ia->second.writers != ib->second.writers) {
        files_changed.push_back({ia->first, ia->second, ib->second});
      }
      ++ia;
      ++ib;
    }
  }
}
