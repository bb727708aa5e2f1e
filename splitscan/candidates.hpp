// The sorted positions of a split search's node, the rule that makes a
// position a candidate, and the plain scan that applies it one position at a
// time: the order of record, which the screened scans (screen.hpp) must
// reproduce, and the scan of inputs that are not in memory (the module reads
// those through Python-level item access).
//
// A scan takes one feature's sort order and moves one sample at a time to the
// left side; a position between two distinct values whose sides both hold
// min_samples_leaf samples is a candidate, scored by the size-weighted
// impurity of the two sides (scores.hpp), and the first candidate reaching
// the lowest score wins.
//
// Plain C++, no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scores.hpp"
#include "simd.hpp"

namespace veldra::splitscan {

// Positions screened together, one per lane. Four: wider vectors were slower
// on the machines measured.
constexpr index_t LANES = 4;
using vd = simd::v4d;
using vl = simd::v4l;
using vi = simd::v4i;

inline bool any(vl mask) {
    std::int64_t r = 0;
    for (int l = 0; l < LANES; ++l) r |= mask[l];
    return r != 0;
}

// Elements of type T at base + i * stride (bytes).
template <class T>
struct Strided {
    const char* base;
    std::ptrdiff_t stride;
    T operator[](index_t i) const { return simd::load1<T>(base + i * stride); }
};

// ---------------------------------------------------------------- positions

// The sorted positions i (0 to n - 2) of a node, where the running count
// left_n is i + 1 and right_n = total - left_n: the positions admitted, where
// both sides hold min_samples_leaf samples, and the candidate rule; and what
// the screens take for every position, the reciprocals 1 / left_n and
// 1 / right_n.
struct Positions {
    std::vector<double> inv_left, inv_right;
    double inv_total;
    index_t lo, hi;  // the positions where both sides hold min_samples_leaf samples
    Positions(index_t n, double total, double min_samples_leaf) : lo(n), hi(-1) {
        const size_t count =
            static_cast<size_t>(std::max<index_t>(n - 1, 0) + LANES);  // whole blocks
        inv_left.resize(count), inv_right.resize(count);
        inv_total = 1.0 / total;
        fill(n, total);
        for (index_t i = 0; i + 1 < n; ++i) {
            const double left_n = static_cast<double>(i + 1), right_n = total - left_n;
            if (!(left_n < min_samples_leaf) && !(right_n < min_samples_leaf)) {
                lo = std::min(lo, i);
                hi = i;
            }
        }
    }
    // left_n is i + 1 exactly (a running sum of 1.0 from 0.0).
    VELDRA_SIMD_CLONES void fill(index_t n, double total) {
        for (index_t i = 0; i + 1 < n; ++i) {
            const double left_n = static_cast<double>(i + 1), right_n = total - left_n;
            inv_left[i] = 1.0 / left_n;
            inv_right[i] = 1.0 / right_n;
        }
    }
    bool admitted(index_t i) const { return i >= lo && i <= hi; }
    // The candidate rule: position i, between the sorted values current_val
    // and next_val, is a candidate when it is admitted and the two values
    // differ (a NaN differs from every value, itself included).
    bool candidate(index_t i, double current_val, double next_val) const {
        return admitted(i) && !(current_val == next_val);
    }
    // The same for the block of positions i0 + lane.
    vl admitted(index_t i0, vl lane) const {
        if (i0 >= lo && i0 + LANES - 1 <= hi) return ~vl{};
        const vl at = lane + i0;
        return (at >= lo) & (at <= hi);
    }
};

// The values on either side of a sorted position.
struct Pair {
    double current_val, next_val;
};

// The plain scan of feature j over positions 0 to n - 2, in the defining
// order: at each position add(i) moves the sample there to the left side,
// values(i) gives the sorted values at i and i + 1 (a Pair), and a candidate
// is offered score(left_n), left_n = i + 1. The callables may fail by
// throwing; the scan then stops where it is.
template <class Add, class Values, class Score>
[[gnu::always_inline]] inline void scan_plain(index_t n, const Positions& p, index_t j,
                                              const Add& add, const Values& values,
                                              const Score& score, Best& best) {
    for (index_t i = 0; i + 1 < n; ++i) {
        add(i);
        const Pair v = values(i);
        if (!p.candidate(i, v.current_val, v.next_val)) continue;
        best.offer(score(static_cast<double>(i + 1)), j, v.current_val, v.next_val);
    }
}

}  // namespace veldra::splitscan
