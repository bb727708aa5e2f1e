// The defined scores of the split search: the size-weighted Gini impurity
// and variance of a candidate's two sides, and the rule that picks the best
// candidate. Both scans, from memory and through Python-level access, score
// with these functions, so that every candidate's score is the same sequence
// of float64 operations on either path.
//
// Plain C++, no Python.
#pragma once

#include <cstddef>

namespace veldra::splitscan {

using index_t = std::ptrdiff_t;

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

}  // namespace veldra::splitscan
