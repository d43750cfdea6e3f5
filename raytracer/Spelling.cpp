/*
 * Finds the candidate nearest a mistyped word by edit distance, and falls back on a unique prefix
 * match only when no candidate is near enough. The hint text wraps that result and stays empty
 * when there is none.
 */
#include "Spelling.h"

#include <algorithm>

namespace {

// Cell d[i][j] holds the distance between the first i characters of a and the first j of b, so the
// corner cell is the answer.
std::size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Swapped neighbours cost one edit, not two changes: "gruop" is 1 from "group".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::string closestWord(const std::string& word, const std::vector<std::string>& candidates)
{
    // Words far longer than any candidate are no typing slips, and would cost time.
    if (word.size() > 64) return "";
    std::string best;
    std::size_t best_distance = 3;
    for (const std::string& candidate : candidates) {
        const std::size_t d = editDistance(word, candidate);
        // Strict comparison keeps the earlier candidate on a tie. The halving truncates, so a
        // five-letter candidate allows one edit.
        if (d < best_distance && d < candidate.size() / 2) {
            best = candidate;
            best_distance = d;
        }
    }
    if (!best.empty() || word.size() < 3) return best;
    for (const std::string& candidate : candidates) {
        if (candidate.compare(0, word.size(), word) != 0) continue;
        // A duplicate candidate counts as ambiguous too.
        if (!best.empty()) return ""; // ambiguous
        best = candidate;
    }
    return best;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates)
{
    const std::string closest = closestWord(word, candidates);
    return closest.empty() ? "" : "; did you mean '" + closest + "'?";
}
