#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The cells of the direction grid that list something, for views where most cells list
// nothing: a bit per cell, so that an empty cell a ray looks up costs no trip to memory, and
// where each listing cell's run starts, kept for those cells alone.
struct OccupiedCells {
    // Bit k % 64 of word k / 64 set when cell k lists something.
    std::vector<std::uint64_t> occupied;
    // Per word, the count of listing cells in the words before it.
    std::vector<int> rank;
    // Where each listing cell's run starts, in cell order, and one entry more.
    std::vector<int> start;

    bool lists(int cell) const { return occupied[cell / 64] >> (cell % 64) & 1; }
    // The run [first, end) of cell, which lists something, and the cell's place among the
    // listing cells.
    int runOf(int cell, int& first, int& end) const
    {
        const std::uint64_t below = occupied[cell / 64] & ((std::uint64_t(1) << (cell % 64)) - 1);
        const int index = rank[cell / 64] + __builtin_popcountll(below);
        first = start[index];
        end = start[index + 1];
        return index;
    }
    std::size_t bytes() const
    {
        return occupied.capacity() * sizeof(occupied[0]) + rank.capacity() * sizeof(rank[0]) +
               start.capacity() * sizeof(start[0]);
    }
};
