#include "collector/store/school_name.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "util/text.h"

namespace netcheck::collector {
namespace {

constexpr char32_t kFullWidthFirst = 0xFF01;  // "！", the full-width form of "!"
constexpr char32_t kFullWidthLast = 0xFF5E;   // "～"
constexpr char32_t kFullWidthOffset = 0xFF01 - 0x21;
// Where a byte that is not UTF-8 stands among the code points: past
// Unicode's end, so that it equals only the same byte.
constexpr char32_t kStrayByteBase = 0x110000;

// Brackets that open and close like "(" and ")"; full-width ones are ASCII by
// the time they are looked up here.
constexpr char32_t kOpeningBrackets[] = {U'(', U'[', U'【', U'〔', U'〖'};
constexpr char32_t kClosingBrackets[] = {U')', U']', U'】', U'〕', U'〗'};

// The code point of a well-formed UTF-8 sequence.
char32_t decode(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

template <std::size_t N>
bool contains(const char32_t (&list)[N], char32_t c) {
  return std::find(std::begin(list), std::end(list), c) != std::end(list);
}

// Appends what one well-formed character of a name other than white space
// becomes: an ASCII character for a full-width one, "(" or ")" for a bracket,
// else the character itself.
void appendFolded(std::string& out, std::string_view character) {
  char32_t c = decode(character);
  if (c >= kFullWidthFirst && c <= kFullWidthLast) c -= kFullWidthOffset;
  if (contains(kOpeningBrackets, c)) {
    out += '(';
  } else if (contains(kClosingBrackets, c)) {
    out += ')';
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += character;
  }
}

// Calls `visit` with each character of `text`: a well-formed sequence, or a
// single byte that is not part of one.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = validUTF8SequenceLength(text, at);
    visit(text.substr(at, length == 0 ? 1 : length), length != 0);
    at += length == 0 ? 1 : length;
  }
}

// The code points of a normal form, a stray byte standing for itself.
std::vector<char32_t> codePoints(std::string_view normal) {
  std::vector<char32_t> points;
  forEachCharacter(normal, [&](std::string_view character, bool wellFormed) {
    points.push_back(wellFormed ? decode(character)
                                : kStrayByteBase + static_cast<unsigned char>(character[0]));
  });
  return points;
}

using Bigram = std::pair<char32_t, char32_t>;

// The adjacent pairs of code points of a normal form, sorted.
std::vector<Bigram> bigrams(std::string_view normal) {
  const std::vector<char32_t> points = codePoints(normal);
  std::vector<Bigram> pairs;
  for (std::size_t i = 1; i < points.size(); ++i) pairs.emplace_back(points[i - 1], points[i]);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// How many pairs two sorted lists share, counted with repeats.
std::size_t sharedCount(const std::vector<Bigram>& a, const std::vector<Bigram>& b) {
  std::size_t shared = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  return shared;
}

// The Dice coefficient of two comparable forms.
double similarityOf(const std::string& normalA, const std::vector<Bigram>& pairsOfA,
                    const std::string& normalB, const std::vector<Bigram>& pairsOfB) {
  if (normalA.empty() || normalB.empty()) return 0;
  if (normalA == normalB) return 1;
  const std::size_t total = pairsOfA.size() + pairsOfB.size();
  if (total == 0) return 0;
  return 2.0 * static_cast<double>(sharedCount(pairsOfA, pairsOfB)) / static_cast<double>(total);
}

}  // namespace

std::string normalizeSchoolName(std::string_view name) {
  std::string normal;
  normal.reserve(name.size());
  // White space between two stray bytes stays: taken out, it could join
  // them into a character, which normalising again would change.
  std::size_t spaceFrom = std::string_view::npos;  // white space after a stray byte
  bool afterStray = false;
  forEachCharacter(name, [&](std::string_view character, bool wellFormed) {
    const std::size_t at = static_cast<std::size_t>(character.data() - name.data());
    if (wellFormed && trimWhiteSpace(character).empty()) {
      if (afterStray && spaceFrom == std::string_view::npos) spaceFrom = at;
      return;
    }
    if (wellFormed) {
      appendFolded(normal, character);
    } else {
      if (spaceFrom != std::string_view::npos) normal += name.substr(spaceFrom, at - spaceFrom);
      normal += character;
    }
    spaceFrom = std::string_view::npos;
    afterStray = !wellFormed;
  });
  return normal;
}

std::optional<std::int64_t> matchSchool(std::string_view typed,
                                        const std::vector<NameCandidate>& candidates) {
  const std::string normal = normalizeSchoolName(typed);
  if (normal.empty()) return std::nullopt;
  for (const NameCandidate& candidate : candidates) {
    if (normalizeSchoolName(candidate.Name) == normal) return candidate.School;
  }
  return std::nullopt;
}

double nameSimilarity(std::string_view a, std::string_view b) {
  const std::string normalA = normalizeSchoolName(a);
  const std::string normalB = normalizeSchoolName(b);
  return similarityOf(normalA, bigrams(normalA), normalB, bigrams(normalB));
}

std::vector<ComparableName> comparableNames(const std::vector<NameCandidate>& candidates) {
  std::vector<ComparableName> names;
  names.reserve(candidates.size());
  for (const NameCandidate& candidate : candidates) {
    std::string normal = normalizeSchoolName(candidate.Name);
    std::vector<Bigram> pairs = bigrams(normal);
    names.push_back({candidate, std::move(normal), std::move(pairs)});
  }
  return names;
}

std::vector<SchoolSuggestion> suggestSchools(std::string_view typed,
                                             const std::vector<NameCandidate>& candidates,
                                             std::size_t limit) {
  return suggestSchoolsAmong(typed, comparableNames(candidates), limit);
}

std::vector<SchoolSuggestion> suggestSchoolsAmong(std::string_view typed,
                                                  const std::vector<ComparableName>& candidates,
                                                  std::size_t limit) {
  const std::string normal = normalizeSchoolName(typed);
  const std::vector<Bigram> pairs = bigrams(normal);
  // Each school once, by the first of its best-scoring names, with where
  // that name stands among the candidates.
  std::vector<std::pair<SchoolSuggestion, std::size_t>> best;
  std::unordered_map<std::int64_t, std::size_t> place;  // school -> its entry in `best`
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ComparableName& name = candidates[i];
    const double score = similarityOf(normal, pairs, name.Normal, name.Pairs);
    if (!(score > kSuggestionFloor)) continue;
    const std::int64_t school = name.Candidate.School;
    auto [known, added] = place.try_emplace(school, best.size());
    if (added) {
      best.push_back({{school, name.Candidate.Name, score}, i});
    } else if (score > best[known->second].first.Score) {
      best[known->second] = {{school, name.Candidate.Name, score}, i};
    }
  }
  std::sort(best.begin(), best.end(), [](const auto& x, const auto& y) {
    return x.first.Score != y.first.Score ? x.first.Score > y.first.Score : x.second < y.second;
  });
  std::vector<SchoolSuggestion> suggestions;
  for (std::size_t i = 0; i < best.size() && i < limit; ++i) suggestions.push_back(best[i].first);
  return suggestions;
}

}  // namespace netcheck::collector
