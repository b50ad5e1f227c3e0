// The nearest of a list of words to a mistyped one, for "did you mean"
// hints on unknown subcommands and options.
#ifndef SEFTA_TOOLS_SEFTA_SUGGEST_H_
#define SEFTA_TOOLS_SEFTA_SUGGEST_H_

#include <string>
#include <vector>

namespace sefta_tool {

// The candidate the word most likely meant: the only one it begins, or the
// one of the smallest edit distance (insertions, deletions, substitutions
// and swaps of neighbours) when that is small for the word's length; empty
// when none is close.
std::string Nearest(const std::string& word,
                    const std::vector<std::string>& candidates);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_SUGGEST_H_
