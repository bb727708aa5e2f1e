// The scores of the split search and its scans over memory.
//
// A scan takes one feature's sort order and moves one sample at a time to the
// left side; a position between two distinct values whose sides both hold
// min_samples_leaf samples is a candidate, scored by the size-weighted
// impurity of the two sides, and the first candidate reaching the lowest
// score wins. The scans here read the sort order, the feature column and the
// targets straight from memory and screen the candidates (see Screening);
// the module scans any other input through Python-level access with the same
// score functions.
//
// Plain C++, no Python. Preconditions of every scan: n >= 2; the sort order
// holds n row numbers, each 0 to n - 1; the column and the targets can be
// read at every such row; the work buffers of `Sorted` have the sizes given
// there; nothing the scan reads is written while it runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "simd.hpp"

namespace veldra::splitscan {

using index_t = std::ptrdiff_t;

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
    T operator[](index_t i) const {
        T v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }
};

// ---------------------------------------------------------------- scores

// The best candidate so far. Strictly lower scores only: the first
// candidate reaching a score stays, and a NaN score never wins.
struct Best {
    index_t feat = -1;
    double thr = 0.0;
    double score = 1e308;
    void offer(double score_, index_t j, double current_val, double next_val) {
        if (score_ < score) {
            thr = (current_val + next_val) * 0.5;
            feat = j;
            score = score_;
        }
    }
};

// The two sides' impurities, each weighted by its share of the node
// (divided before multiplying).
inline double weighted(double left_n, double left, double right_n, double right, double total) {
    return (left_n / total) * left + (right_n / total) * right;
}

// Gini impurity of `side_n` samples with count(c) in class c: 1.0, less
// each class's squared share, one class at a time in class order.
template <class Count>
double gini(index_t n_classes, const Count& count, double side_n) {
    double g = 1.0;
    for (index_t c = 0; c < n_classes; ++c) {
        const double q = count(c) / side_n;
        g = g - q * q;
    }
    return g;
}

// The score of a candidate from the counts left of it, left(c), and the
// node's, total(c); the right side's counts are their differences.
template <class Left, class Total>
double gini_score(index_t n_classes, const Left& left, const Total& total, double left_n,
                  double total_sum) {
    const double right_n = total_sum - left_n;
    const double left_gini = gini(n_classes, left, left_n);
    const double right_gini =
        gini(n_classes, [&](index_t c) { return total(c) - left(c); }, right_n);
    return weighted(left_n, left_gini, right_n, right_gini, total_sum);
}

// Variance of `n` values from their raw sums: the mean of the squares less
// the square of the mean, with no centring and no clamping.
inline double variance(double sum, double sum2, double n) {
    return sum2 / n - (sum / n) * (sum / n);
}

// Sums of the node's targets and of their squares, and its size.
struct Targets {
    double total_n, total_sum_y, total_sum_y2;
};

// The score of a candidate from the sums left of it; the right side's are
// the differences from the node's.
inline double variance_score(const Targets& node, double left_sum_y, double left_sum_y2,
                             double left_n) {
    const double right_n = node.total_n - left_n;
    const double left_var = variance(left_sum_y, left_sum_y2, left_n);
    const double right_var =
        variance(node.total_sum_y - left_sum_y, node.total_sum_y2 - left_sum_y2, right_n);
    return weighted(left_n, left_var, right_n, right_var, node.total_n);
}

// ---------------------------------------------------------------- positions

// What the screens take for every sorted position i (0 to n - 2), where the
// running count left_n is i + 1 and right_n = total - left_n: the reciprocals
// 1 / left_n and 1 / right_n; and the positions admitted.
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
    // The same for the block of positions i0 + lane.
    vl admitted(index_t i0, vl lane) const {
        if (i0 >= lo && i0 + LANES - 1 <= hi) return ~vl{};
        const vl at = lane + i0;
        return (at >= lo) & (at <= hi);
    }
};

// The regressor's targets or the classifier's class indices in sorted
// order, for one feature at a time: `y` of n entries; `cls` of n + LANES,
// class -1 (no class) past position n - 2.
struct Sorted {
    std::vector<double> y;
    std::vector<std::int32_t> cls;
};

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

// ---------------------------------------------------------------- classification

// The node of a classifier scan: its size, and the class index of each of
// its rows.
struct ClassNode {
    index_t n;
    double total_sum;
    const std::int32_t* rows;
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

// The screened scan, for counts the screen can take. The left counts are
// integers here (exact, like the float64 sums of 1.0 they stand for): per
// class, the count at each lane is the count before the block plus a prefix
// sum of the lanes' matches. K > 0 fixes the number of classes when
// compiling, so that the counts stay in registers; K = 0 takes it from
// `counts`.
template <int K>
[[gnu::always_inline]] inline void screen_classes(const ClassNode& node,
                                                  const Strided<std::int64_t>& order,
                                                  const Strided<double>& column, index_t j,
                                                  const Positions& p, const std::int32_t* cls,
                                                  std::vector<double>& counts,
                                                  const std::vector<double>& total, Best& best) {
    const index_t n = node.n;
    const index_t classes = K ? K : static_cast<index_t>(counts.size());
    std::int64_t carry_k[K ? K : 1];
    double block_k[(K ? K : 1) * LANES];
    std::vector<std::int64_t> carry_n(K ? 0 : classes);
    std::vector<double> block_n(K ? 0 : classes * LANES);
    std::int64_t* carry = K ? carry_k : carry_n.data();
    double* block = K ? block_k : block_n.data();
    std::vector<double> exact(classes);
    for (index_t c = 0; c < classes; ++c) carry[c] = static_cast<std::int64_t>(counts[c]);
    const double k = gini_bound_factor(classes);
    static_assert(LANES == 4, "the prefix sums below shift four lanes");
    const vl lane = {0, 1, 2, 3}, none = {};
    for (index_t i0 = 0; i0 + 1 < n; i0 += LANES) {
        vi cls4_32;
        vd il, ir;
        simd::load(cls4_32, cls + i0);
        simd::load(il, &p.inv_left[i0]);
        simd::load(ir, &p.inv_right[i0]);
        const vl cls4 = __builtin_convertvector(cls4_32, vl);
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
            if (current_val == next_val) continue;
            for (index_t c = 0; c < classes; ++c) exact[c] = block[c * LANES + l];
            best.offer(gini_score(
                           classes, [&](index_t c) { return exact[c]; },
                           [&](index_t c) { return total[c]; }, static_cast<double>(i + 1),
                           node.total_sum),
                       j, current_val, next_val);
        }
    }
    for (index_t c = 0; c < classes; ++c) counts[c] = static_cast<double>(carry[c]);
}

// Feature j of a classifier node. `counts` holds the left counts before the
// scan and receives them after it; `total` holds the node's counts.
VELDRA_SIMD_CLONES inline void scan_classes(const ClassNode& node,
                                            const Strided<std::int64_t>& order,
                                            const Strided<double>& column, index_t j,
                                            const Positions& p, Sorted& sorted,
                                            std::vector<double>& counts,
                                            const std::vector<double>& total, Best& best) {
    const index_t n = node.n, n_classes = static_cast<index_t>(counts.size());
    std::int32_t* cls = sorted.cls.data();
    for (index_t i = 0; i + 1 < n; ++i) cls[i] = node.rows[order[i]];
    bool screen = true;
    for (index_t c = 0; c < n_classes; ++c)
        screen = screen && screenable(counts[c]) && screenable(total[c]);
    if (screen && n_classes == 2) {
        screen_classes<2>(node, order, column, j, p, cls, counts, total, best);
    } else if (screen && n_classes == 3) {
        screen_classes<3>(node, order, column, j, p, cls, counts, total, best);
    } else if (screen && n_classes == 4) {
        screen_classes<4>(node, order, column, j, p, cls, counts, total, best);
    } else if (screen) {
        screen_classes<0>(node, order, column, j, p, cls, counts, total, best);
    } else {
        // Counts the screen cannot take: every candidate scored exactly.
        for (index_t i = 0; i + 1 < n; ++i) {
            counts[cls[i]] += 1.0;
            if (!p.admitted(i)) continue;
            const double current_val = column[order[i]], next_val = column[order[i + 1]];
            if (current_val == next_val) continue;
            best.offer(gini_score(
                           n_classes, [&](index_t c) { return counts[c]; },
                           [&](index_t c) { return total[c]; }, static_cast<double>(i + 1),
                           node.total_sum),
                       j, current_val, next_val);
        }
    }
}

// ---------------------------------------------------------------- regression

// Feature j of a regression node with targets y, in min_samples_leaf
// admitted positions. Bound of the variance screen: per side, with M =
// |mean of squares| + mean^2, the screened variance lies within 11 u M of
// the exact one, and weighting and adding the sides adds 4.1 u times the
// weighted M, taking the weights as products with 1 / total_n another
// 2.1 u: twice that is below 2 u 17.2 (wl M_left + wr M_right); 2^-1020
// covers underflow.
VELDRA_SIMD_CLONES inline void scan_targets(const Targets& node, index_t n,
                                            const Strided<std::int64_t>& order,
                                            const Strided<double>& column, const Strided<double>& y,
                                            index_t j, const Positions& p, Sorted& sorted,
                                            Best& best) {
    double* ys = sorted.y.data();
    for (index_t i = 0; i < n; ++i) ys[i] = y[order[i]];
    const double k = 2.0 * unit_roundoff * 17.2;
    double left_sum_y = 0.0, left_sum_y2 = 0.0;
    for (index_t i = 0; i + 1 < n; ++i) {
        const double v = ys[i];
        left_sum_y = left_sum_y + v;
        left_sum_y2 = left_sum_y2 + v * v;
        if (!p.admitted(i)) continue;
        const double il = p.inv_left[i], ir = p.inv_right[i];
        const double squares_l = left_sum_y2 * il, mean_l = left_sum_y * il;
        const double squares_r = (node.total_sum_y2 - left_sum_y2) * ir;
        const double mean_r = (node.total_sum_y - left_sum_y) * ir;
        const double left_n = static_cast<double>(i + 1);
        const double wl = left_n * p.inv_total, wr = (node.total_n - left_n) * p.inv_total;
        const double screened =
            wl * (squares_l - mean_l * mean_l) + wr * (squares_r - mean_r * mean_r);
        const double bound = k * (wl * (std::fabs(squares_l) + mean_l * mean_l) +
                                  wr * (std::fabs(squares_r) + mean_r * mean_r)) +
                             0x1p-1020;
        if (!may_beat(screened, bound, best)) continue;
        const double current_val = column[order[i]], next_val = column[order[i + 1]];
        if (current_val == next_val) continue;
        best.offer(variance_score(node, left_sum_y, left_sum_y2, static_cast<double>(i + 1)), j,
                   current_val, next_val);
    }
}

}  // namespace veldra::splitscan
