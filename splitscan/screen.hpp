// The screened scans of the split search over memory: the screens by which
// they pass over candidates that cannot win. Each gives the result of the
// plain scan of candidates.hpp, the order of record (its candidate rule, its
// score functions), reading the sort order, the feature column and the
// targets straight from memory (see Screening).
//
// Plain C++, no Python. Preconditions of every scan: n >= 2; the sort order
// holds n entries (the regressor's: row numbers 0 to n - 1, see
// rows_in_range; the classifier's scan checks them itself); the column, the
// targets and the class indices can be read at every row 0 to n - 1;
// nothing the scan reads is written while it runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "candidates.hpp"
#include "scores.hpp"
#include "simd.hpp"

namespace veldra::splitscan {

// ---------------------------------------------------------------- screening

// Screening. Most candidates score far above the best one found so far, and
// only those that might beat it need the exact score with its divisions. The
// screen computes each side's impurity with multiplications by 1 / left_n and
// 1 / right_n instead, together with an upper bound on how far that can lie
// from the exact score: the rounding error of each step, summed, with a
// margin of two. A candidate whose screened score minus the bound is still at
// or above the best cannot be strictly lower, and is passed over; every other
// one gets its exact score, in position order.
constexpr double unit_roundoff = 0x1p-53;
constexpr double no_overflow = 0x1p960;  // a bound above this screens nothing

inline bool may_beat(double screened, double bound, const Best& best) {
    return !(screened - bound >= best.score) || !(bound < no_overflow);
}

// Whether each of the first n rows of a sort order is 0 to n - 1.
VELDRA_SIMD_CLONES inline bool rows_in_range(const Strided<std::int64_t>& order, index_t n) {
    const std::uint64_t rows = static_cast<std::uint64_t>(n);
    std::uint64_t largest = 0;
    if (order.stride == sizeof(std::int64_t)) {
        for (index_t i = 0; i < n; ++i)
            largest = std::max(
                largest, static_cast<std::uint64_t>(simd::load1<std::int64_t>(order.base + i * 8)));
    } else {
        for (index_t i = 0; i < n; ++i)
            largest = std::max(largest, static_cast<std::uint64_t>(order[i]));
    }
    return n == 0 || largest < rows;
}

// ---------------------------------------------------------------- classification

// The node of a classifier scan: its size, and the class index of each of
// its rows; with at most four classes also as bytes, which stay in the
// nearest cache.
struct ClassNode {
    index_t n;
    double total_sum;
    const std::int32_t* rows;
    const std::uint8_t* small_rows;
};

// Work space of a classifier scan with `classes` classes, allocated outside
// the scan (clang leaves the vector code that a clone alone calls undefined).
struct ClassScratch {
    std::vector<std::int64_t> carry;
    std::vector<double> block, exact;
    explicit ClassScratch(index_t classes)
        : carry(static_cast<size_t>(classes)),
          block(static_cast<size_t>(classes * LANES)),
          exact(static_cast<size_t>(classes)) {}
};

// The class index at each sorted position of one feature.
template <class R>
struct SortedClasses {
    Strided<std::int64_t> order;
    const R* rows;
    std::int32_t operator[](index_t i) const { return rows[order[i]]; }
};

// A count the screen can take: an integer of at most 2^52 in magnitude, so
// that no quotient, square or sum of the screen overflows or underflows.
inline bool screenable(double count) {
    return std::fabs(count) <= 0x1p52 &&
           count == static_cast<double>(static_cast<std::int64_t>(count));
}

// Bound factor of the Gini screen. Per side, the squared shares are each
// within 8.1 u q^2 of the exact path's, and the two ways of summing them
// (here in any order, there one class at a time) add at most 4.1 u and 1.1 u
// per class times (1 + S), S the sum of the squares; weighting and adding
// the two sides adds 4.1 u times the weighted (1 + S), taking the weights as
// products with 1 / total another 2.1 u. Twice the total, K classes, is below
// 2 u (20 + 3 K) times wl (1 + S_left) + wr (1 + S_right).
inline double gini_bound_factor(index_t n_classes) {
    return 2.0 * unit_roundoff * (20.0 + 3.0 * static_cast<double>(n_classes));
}

// The screen of positions a to b (b at most n - 2, a a multiple of LANES),
// for counts the screen can take. The left counts are integers here (exact,
// like the float64 sums of 1.0 they stand for): per class, the count at each
// lane is `carry`, the count before the lanes, plus a prefix sum of the
// lanes' matches; `carry` leaves as the count after position b. `classes`
// is K when K > 0, fixed when compiling so that the counts stay in
// registers.
template <int K, class Classes>
[[gnu::always_inline]] inline void screen_positions(
    const ClassNode& node, const Strided<std::int64_t>& order, const Strided<double>& column,
    index_t j, const Positions& p, const Classes& cls, index_t a, index_t b, index_t classes,
    std::int64_t* carry, double* block, double* exact, const double* total, Best& best) {
    if (K) classes = K;
    const double k = gini_bound_factor(classes);
    static_assert(LANES == 4, "the prefix sums below shift four lanes");
    const vl lane = {0, 1, 2, 3}, none = {};
    for (index_t i0 = a; i0 <= b; i0 += LANES) {
        vl cls4;  // class -1 (none) past position b
        for (index_t l = 0; l < LANES; ++l) cls4[l] = i0 + l <= b ? cls[i0 + l] : -1;
        vd il, ir;
        simd::load(il, &p.inv_left[i0]);
        simd::load(ir, &p.inv_right[i0]);
        vd left_sq = {}, right_sq = {};
        for (index_t c = 0; c < classes; ++c) {
            vl run = none - (cls4 == c);
            run += __builtin_shufflevector(none, run, 0, 4, 5, 6);
            run += __builtin_shufflevector(none, run, 0, 1, 4, 5);
            run += carry[c];
            carry[c] = run[LANES - 1];
            const vd left = __builtin_convertvector(run, vd);
            simd::store(&block[c * LANES], left);
            const vd ql = left * il, qr = (total[c] - left) * ir;
            left_sq += ql * ql;
            right_sq += qr * qr;
        }
        const vd left_n = __builtin_convertvector(lane + (i0 + 1), vd);
        const vd wl = left_n * p.inv_total, wr = (node.total_sum - left_n) * p.inv_total;
        const vd screened = wl * (1.0 - left_sq) + wr * (1.0 - right_sq);
        const vd bound = k * (wl * (1.0 + left_sq) + wr * (1.0 + right_sq));
        const vl open =
            p.admitted(i0, lane) & ~((screened - bound >= best.score) & (bound < no_overflow));
        if (!any(open)) continue;
        for (index_t l = 0; l < LANES; ++l) {
            if (!open[l]) continue;
            const index_t i = i0 + l;
            const double current_val = column[order[i]], next_val = column[order[i + 1]];
            if (!p.candidate(i, current_val, next_val)) continue;
            for (index_t c = 0; c < classes; ++c) exact[c] = block[c * LANES + l];
            best.offer(gini_score(
                           classes, [&](index_t c) { return exact[c]; },
                           [&](index_t c) { return total[c]; }, static_cast<double>(i + 1),
                           node.total_sum),
                       j, current_val, next_val);
        }
    }
}

// Positions per box bound: a multiple of 4 LANES, below 2^16.
constexpr index_t BOX = 64;

// The box bound, for counted counts. Along positions a to b the left counts rise from `first`
// (after position a) to `last` (after position b), one class by one at each
// step, while left_n rises from a + 1 by one per step. In real arithmetic a
// candidate's score is 1 - G / total with G = sum L_c^2 / left_n + sum R_c^2
// / right_n, R_c = total_c - L_c and right_n = total - left_n; G is convex in
// the counts (left_n moving with their sum), so over the box of counts
// between `first` and `last` it is largest at a corner. True when even the
// largest G at the 2^K corners leaves every score of the block at or above
// the best: then no position there can be strictly lower.
//
// The exact path's score lies within (K + 6.2) u of the real one (each side
// within (K + 3.1) u: K subtractions of at most 1, squared shares within
// 3.03 u; weighting and adding 3 u more, the weights summing to 1 and each
// side at most 1). G at a corner is within (K + 2) u relative of its real
// value and at most total, so 1 - G / total below is within (K + 6) u.
// Twice the sum is below 2 u (2 K + 14).
template <int K>
[[gnu::always_inline]] inline bool box_skips(const std::int64_t* first, const std::int64_t* last,
                                             index_t a, const double* total, double total_sum,
                                             double inv_total, const Best& best) {
    constexpr int C = 1 << K;
    using vc = simd::vec<double, C>;
    vc squares_l = {}, squares_r = {}, moved = {};
    for (int c = 0; c < K; ++c) {
        vc corner;  // 1.0 where the corner takes `last` for class c
        for (int s = 0; s < C; ++s) corner[s] = static_cast<double>((s >> c) & 1);
        const double rise = static_cast<double>(last[c] - first[c]);
        const vc left = static_cast<double>(first[c]) + corner * rise;
        const vc right = total[c] - left;
        squares_l += left * left;
        squares_r += right * right;
        moved += corner * rise;
    }
    const vc left_n = static_cast<double>(a + 1) + moved;
    const vc g = squares_l / left_n + squares_r / (total_sum - left_n);
    double largest = 0.0;
    bool nan = false;
    for (int s = 0; s < C; ++s) {
        nan = nan || g[s] != g[s];
        largest = std::max(largest, g[s]);
    }
    const double margin = 2.0 * unit_roundoff * (2.0 * K + 14.0);
    return !nan && 1.0 - largest * inv_total - margin >= best.score;
}

// The screened scan, for counts the screen can take. With K > 0 classes
// fixed when compiling and `counted` counts (the left counts start at 0 and
// `total` holds the number of rows of each class, as the box bound
// assumes), boxes of BOX positions are passed over whole where their box
// bound allows, and only the others are screened position by position.
// Otherwise every position is screened; K = 0 takes the number of classes
// from `counts`.
template <int K, class Classes>
[[gnu::always_inline]] inline void screen_classes(
    const ClassNode& node, const Strided<std::int64_t>& order, const Strided<double>& column,
    index_t j, const Positions& p, const Classes& cls, std::vector<double>& counts,
    const std::vector<double>& total, bool counted, ClassScratch& scratch, Best& best) {
    const index_t n = node.n;
    const index_t classes = K ? K : static_cast<index_t>(counts.size());
    std::int64_t carry_k[K ? K : 1];
    double block_k[(K ? K : 1) * LANES], exact_k[K ? K : 1];
    std::int64_t* carry = K ? carry_k : scratch.carry.data();
    double* block = K ? block_k : scratch.block.data();
    double* exact = K ? exact_k : scratch.exact.data();
    for (index_t c = 0; c < classes; ++c) carry[c] = static_cast<std::int64_t>(counts[c]);
    if constexpr (K == 0) {
        screen_positions<K>(node, order, column, j, p, cls, 0, n - 2, classes, carry, block, exact,
                            total.data(), best);
    } else if (!counted) {
        screen_positions<K>(node, order, column, j, p, cls, 0, n - 2, classes, carry, block, exact,
                            total.data(), best);
    } else {
        // Whether positions a to b, with `carry` the counts before a and
        // `fields` the counts of a to b (one 16-bit field per class), are
        // passed over whole; if so, carry moves past b.
        auto skip = [&](index_t a, index_t b, std::uint64_t fields) {
            const std::int32_t at_a = cls[a];
            std::int64_t first[K], last[K];
            for (int c = 0; c < K; ++c) {
                first[c] = carry[c] + (at_a == c);
                last[c] = carry[c] + static_cast<std::int64_t>((fields >> (16 * c)) & 0xffff);
            }
            if (b >= p.lo && a <= p.hi &&
                !box_skips<K>(first, last, a, total.data(), node.total_sum, p.inv_total, best))
                return false;
            for (int c = 0; c < K; ++c) carry[c] = last[c];
            return true;
        };
        // Boxes of BOX positions, and where one is not passed over, its
        // parts of BOX / PARTS.
        constexpr index_t PARTS = 4, PART = BOX / PARTS;
        for (index_t a = 0; a + 1 < n; a += BOX) {
            const index_t b = std::min(a + BOX, n - 1) - 1;
            std::uint64_t fields[PARTS] = {};
            for (index_t q = 0; q < PARTS; ++q) {
                std::uint64_t f = 0;
                for (index_t i = a + q * PART; i <= std::min(a + q * PART + PART - 1, b); ++i)
                    f += std::uint64_t{1} << (16 * cls[i]);
                fields[q] = f;
            }
            if (skip(a, b, fields[0] + fields[1] + fields[2] + fields[3])) continue;
            for (index_t q = 0; q < PARTS && a + q * PART <= b; ++q) {
                const index_t qa = a + q * PART, qb = std::min(qa + PART - 1, b);
                if (skip(qa, qb, fields[q])) continue;
                screen_positions<K>(node, order, column, j, p, cls, qa, qb, classes, carry, block,
                                    exact, total.data(), best);
            }
        }
    }
    for (index_t c = 0; c < classes; ++c) counts[c] = static_cast<double>(carry[c]);
}

// Feature j of a classifier node. `counts` holds the left counts before the
// scan and receives them after it; `total` holds the node's counts;
// `counted` as for screen_classes; `scratch` is sized for their number.
// False, with nothing scanned, when a row of the sort order is not 0 to
// n - 1.
VELDRA_SIMD_CLONES inline bool scan_classes(const ClassNode& node,
                                            const Strided<std::int64_t>& order,
                                            const Strided<double>& column, index_t j,
                                            const Positions& p, std::vector<double>& counts,
                                            const std::vector<double>& total, bool counted,
                                            ClassScratch& scratch, Best& best) {
    const index_t n = node.n, n_classes = static_cast<index_t>(counts.size());
    if (!rows_in_range(order, n)) return false;
    const SortedClasses<std::int32_t> cls{order, node.rows};
    const SortedClasses<std::uint8_t> small{order, node.small_rows};
    bool screen = true;
    for (index_t c = 0; c < n_classes; ++c)
        screen = screen && screenable(counts[c]) && screenable(total[c]);
    if (screen && n_classes == 2) {
        screen_classes<2>(node, order, column, j, p, small, counts, total, counted, scratch, best);
    } else if (screen && n_classes == 3) {
        screen_classes<3>(node, order, column, j, p, small, counts, total, counted, scratch, best);
    } else if (screen && n_classes == 4) {
        screen_classes<4>(node, order, column, j, p, small, counts, total, counted, scratch, best);
    } else if (screen) {
        screen_classes<0>(node, order, column, j, p, cls, counts, total, counted, scratch, best);
    } else {
        // Counts the screen cannot take: every candidate scored exactly.
        scan_plain(
            n, p, j, [&](index_t i) { counts[cls[i]] += 1.0; },
            [&](index_t i) { return Pair{column[order[i]], column[order[i + 1]]}; },
            [&](double left_n) {
                return gini_score(
                    n_classes, [&](index_t c) { return counts[c]; },
                    [&](index_t c) { return total[c]; }, left_n, node.total_sum);
            },
            best);
    }
    return true;
}

// ---------------------------------------------------------------- regression

// Positions whose running sums are taken before they are screened together.
constexpr index_t RUN = 64;

// Feature j of a regression node with targets y, in min_samples_leaf
// admitted positions; the rows of the sort order are 0 to n - 1, and `ys`
// has room for n - 1 targets in sorted order. The running
// sums are taken RUN positions at a time, then screened in one pass; each
// position let through is screened again against the best as it then is.
// Bound of the variance screen: per side, with M = |mean of squares| +
// mean^2, the screened variance lies within 11 u M of the exact one, and
// weighting and adding the sides adds 4.1 u times the weighted M, taking the
// weights as products with 1 / total_n another 2.1 u: twice that is below
// 2 u 17.2 (wl M_left + wr M_right); 2^-1020 covers underflow.
VELDRA_SIMD_CLONES inline void scan_targets(const Targets& node, index_t n,
                                            const Strided<std::int64_t>& order,
                                            const Strided<double>& column, const Strided<double>& y,
                                            index_t j, const Positions& p, double* ys, Best& best) {
    if (order.stride == sizeof(std::int64_t) && y.stride == sizeof(double)) {
        const char* const rows = order.base;
        const char* const targets = y.base;
        for (index_t i = 0; i + 1 < n; ++i)
            ys[i] = simd::load1<double>(targets + simd::load1<std::int64_t>(rows + i * 8) * 8);
    } else {
        for (index_t i = 0; i + 1 < n; ++i) ys[i] = y[order[i]];
    }
    const double k = 2.0 * unit_roundoff * 17.2;
    double left_sum_y = 0.0, left_sum_y2 = 0.0;
    double sum_y[RUN], sum_y2[RUN], screened[RUN], bound[RUN];
    for (index_t a = 0; a + 1 < n; a += RUN) {
        const index_t len = std::min(RUN, n - 1 - a);
        for (index_t l = 0; l < len; ++l) {
            const double v = ys[a + l];
            left_sum_y = left_sum_y + v;
            left_sum_y2 = left_sum_y2 + v * v;
            sum_y[l] = left_sum_y;
            sum_y2[l] = left_sum_y2;
        }
        const index_t lo = std::max(a, p.lo) - a, hi = std::min(a + len - 1, p.hi) - a;
        if (lo > hi) continue;
        // Locals throughout, so that the screen runs in vector lanes.
        const double* const inv_left = p.inv_left.data() + a;
        const double* const inv_right = p.inv_right.data() + a;
        const double inv_total = p.inv_total, total_n = node.total_n;
        const double total_sum_y = node.total_sum_y, total_sum_y2 = node.total_sum_y2;
        const double best_score = best.score;
        int open = 0;
        for (index_t l = lo; l <= hi; ++l) {
            const double il = inv_left[l], ir = inv_right[l];
            const double squares_l = sum_y2[l] * il, mean_l = sum_y[l] * il;
            const double squares_r = (total_sum_y2 - sum_y2[l]) * ir;
            const double mean_r = (total_sum_y - sum_y[l]) * ir;
            const double left_n = static_cast<double>(a + l + 1);
            const double wl = left_n * inv_total, wr = (total_n - left_n) * inv_total;
            const double sc =
                wl * (squares_l - mean_l * mean_l) + wr * (squares_r - mean_r * mean_r);
            const double bd = k * (wl * (std::fabs(squares_l) + mean_l * mean_l) +
                                   wr * (std::fabs(squares_r) + mean_r * mean_r)) +
                              0x1p-1020;
            screened[l] = sc;
            bound[l] = bd;
            open |=
                static_cast<int>(!(sc - bd >= best_score)) | static_cast<int>(!(bd < no_overflow));
        }
        if (!open) continue;
        for (index_t l = lo; l <= hi; ++l) {
            if (!may_beat(screened[l], bound[l], best)) continue;
            const index_t i = a + l;
            const double current_val = column[order[i]], next_val = column[order[i + 1]];
            if (!p.candidate(i, current_val, next_val)) continue;
            best.offer(variance_score(node, sum_y[l], sum_y2[l], static_cast<double>(i + 1)), j,
                       current_val, next_val);
        }
    }
}

}  // namespace veldra::splitscan
