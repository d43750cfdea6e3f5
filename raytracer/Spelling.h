#pragma once

#include <string>
#include <vector>

// The word a mistyped one most likely meant, for "did you mean" hints: the candidate nearest
// by edits (insertions, deletions, changes and swaps of neighbours, at most two and fewer
// than half the candidate's length), or else the only candidate the word begins; empty when
// none fits.
std::string closestWord(const std::string& word, const std::vector<std::string>& candidates);

// "; did you mean 'X'?" for the closest candidate, or empty.
std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates);
