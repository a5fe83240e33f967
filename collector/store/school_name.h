// School names as people type them, matched to the roster: one normalising
// function that every comparison goes through, an exact match of a typed name
// against the roster's names and aliases, and suggestions by character
// similarity for a name that matches none. Pure functions over UTF-8 text;
// they never fail, and bytes that are not UTF-8 are kept as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck::collector {

// The form of a school name that comparisons use: full-width ASCII
// (U+FF01..U+FF5E) folded to ASCII, every bracket of the kinds ( ) [ ] 【 】
// 〔 〕 〖 〗, full-width or half-width, folded to "(" and ")", and every white
// space character (the Unicode White_Space set, U+3000 included) removed.
// Everything else stays as it is: letters keep their case, and bytes that are
// not UTF-8 are copied unchanged, as is white space between two of them
// (taken out, it could join them into a character). Normalising twice gives
// the same text.
std::string normalizeSchoolName(std::string_view name);

// One name a roster school is known by: its own name or one of its aliases.
struct NameCandidate {
  std::int64_t School = 0;  // the roster school's id
  std::string Name;
};

// The school whose name or alias has the same normal form as `typed`, the
// first such candidate's; std::nullopt when none has, and for a name whose
// normal form is empty.
std::optional<std::int64_t> matchSchool(std::string_view typed,
                                        const std::vector<NameCandidate>& candidates);

// How alike two names are, from 0 to 1: the Dice coefficient of the code
// point pairs (bigrams) of their normal forms, counted with repeats. Equal
// normal forms give 1; a form of fewer than two code points shares no pair
// with any other.
double nameSimilarity(std::string_view a, std::string_view b);

// A suggestion scores above this to be made at all.
inline constexpr double kSuggestionFloor = 0.25;

struct SchoolSuggestion {
  std::int64_t School = 0;
  std::string Name;  // the candidate name that scored best for this school
  double Score = 0;
  bool operator==(const SchoolSuggestion&) const = default;
};

// Up to `limit` schools most like `typed`, best first, each once with its
// best-scoring name (the first of equal ones); only scores above
// kSuggestionFloor. Of equal scores, the one whose name comes first among the
// candidates comes first.
std::vector<SchoolSuggestion> suggestSchools(std::string_view typed,
                                             const std::vector<NameCandidate>& candidates,
                                             std::size_t limit);

// A candidate in the form the similarity compares, made once for the
// suggestions of many typed names: its normal form and that form's code
// point pairs, sorted.
struct ComparableName {
  NameCandidate Candidate;
  std::string Normal;
  std::vector<std::pair<char32_t, char32_t>> Pairs;
};

// The candidates made comparable, in their order.
std::vector<ComparableName> comparableNames(const std::vector<NameCandidate>& candidates);

// suggestSchools over candidates made comparable beforehand.
std::vector<SchoolSuggestion> suggestSchoolsAmong(std::string_view typed,
                                                  const std::vector<ComparableName>& candidates,
                                                  std::size_t limit);

}  // namespace netcheck::collector
