#include "suggest.h"

#include <algorithm>
#include <cstddef>

namespace sefta_tool {

namespace {

// The optimal string alignment distance: Levenshtein's with the swap of two
// neighbouring characters as one edit ("lsit" is one edit from "list").
size_t EditDistance(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string Nearest(const std::string& word,
                    const std::vector<std::string>& candidates) {
  // Words this long are compared whole; a longer mistyped word (a pasted
  // value) gets no hint rather than a slow one.
  constexpr size_t kLongest = 64;
  if (word.empty() || word.size() > kLongest) return "";
  std::string prefixed;
  size_t prefixCount = 0;
  for (const std::string& candidate : candidates) {
    if (candidate.size() > word.size() && candidate.starts_with(word) &&
        word.find_first_not_of('-') != std::string::npos) {
      prefixed = candidate;
      ++prefixCount;
    }
  }
  if (prefixCount == 1) return prefixed;
  // At most one edit in four characters, and at least one.
  const size_t allowed = std::max<size_t>(1, word.size() / 4);
  std::string best;
  size_t bestDistance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace sefta_tool
