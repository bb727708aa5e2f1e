// Construction of the tree (build, destroy).
//
// The tree is the one the recursive median split defines: every range is
// sorted whole with std::sort under the strict `<` on its split coordinate,
// and its point at n / 2 becomes the node.  Here the tree is built one level
// at a time, with the same ranges.  A range whose keys are all distinct has a
// single sorted order, whichever sort produces it: such a range is filled by
// walking all points in the order of the column, sorted once for the whole
// matrix, and taking those that belong to it.  A range with equal keys is
// sorted with std::sort, starting from the very order the recursive build
// would hand to it.
#include <algorithm>
#include <bit>
#include <memory>
#include <utility>
#include <vector>

#include "kdtree.hpp"

namespace kdtree {
namespace {

// A row index with the coordinate it is sorted on.  std::sort's moves depend
// only on the outcomes of its comparisons, so sorting these pairs permutes the
// indices exactly as sorting the bare indices with a comparator that reads the
// key from the matrix.
struct Keyed {
    double key;
    int32_t idx;
};

inline bool key_less(const Keyed& a, const Keyed& b) { return a.key < b.key; }

// std::sort of idxs[0 .. n-1] on coordinate dim, as the recursive build does it.
void sort_literally(const double* data, int32_t d, int32_t dim, int32_t* idxs, int32_t n,
                    Keyed* scratch) {
    for (int32_t i = 0; i < n; ++i) scratch[i] = {data[idxs[i] * d + dim], idxs[i]};
    std::sort(scratch, scratch + n, key_less);
    for (int32_t i = 0; i < n; ++i) idxs[i] = scratch[i].idx;
}

bool has_equal_keys(const double* data, int32_t d, int32_t dim, const int32_t* idxs, int32_t n) {
    for (int32_t i = 1; i < n; ++i)
        if (data[idxs[i - 1] * d + dim] == data[idxs[i] * d + dim]) return true;
    return false;
}

// An unsigned integer that orders like the double (NaN aside): negative values
// get all bits flipped, the others the sign bit set.  -0.0 lands right below
// +0.0, although the two are equal as doubles.
inline uint64_t order_bits(double x) {
    const uint64_t u = std::bit_cast<uint64_t>(x);
    return (u >> 63) ? ~u : u | (uint64_t{1} << 63);
}

struct Bits {
    uint64_t key;
    int32_t idx;
};

// Rows 0 .. n-1 into `order` in ascending order of keys[0 .. n-1], the
// order_bits of a column (LSD radix sort on 11-bit digits; a digit that every
// key shares is skipped), with a and b as scratch of n items each.  Returns
// whether no two values of the column are equal.
bool sort_column(const uint64_t* keys, int32_t n, int32_t* order, Bits* a, Bits* b) {
    constexpr int bits = 11, digits = 6, bins = 1 << bits;
    std::vector<int32_t> count(static_cast<size_t>(digits) * bins, 0);
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t key = keys[i];
        a[i] = {key, i};
        for (int g = 0; g < digits; ++g) ++count[g * bins + ((key >> (g * bits)) & (bins - 1))];
    }
    for (int g = 0; g < digits; ++g) {
        int32_t* c = &count[static_cast<size_t>(g) * bins];
        if (*std::max_element(c, c + bins) == n) continue;
        int32_t sum = 0;
        for (int v = 0; v < bins; ++v) sum += std::exchange(c[v], sum);
        for (int32_t i = 0; i < n; ++i) b[c[(a[i].key >> (g * bits)) & (bins - 1)]++] = a[i];
        std::swap(a, b);
    }
    constexpr uint64_t plus_zero = uint64_t{1} << 63, minus_zero = plus_zero - 1;
    bool distinct = true;
    for (int32_t i = 0; i < n; ++i) {
        order[i] = a[i].idx;
        if (i > 0 &&
            (a[i].key == a[i - 1].key || (a[i - 1].key == minus_zero && a[i].key == plus_zero)))
            distinct = false;
    }
    return distinct;
}

// Sorted positions lo .. lo+n-1 and the node (preorder position) built from them.
struct Range {
    int32_t lo, n, node;
};

// `prev` holds the ranges of the current level as the level above left them
// (the caller's order at the root), `cur` receives them sorted.  label[p] is
// the node of the range that point p belongs to, or -1 once p has a node.
class Builder {
public:
    Builder(const double* data, int32_t* idxs, int32_t n, int32_t d, Node* nodes)
        : data_(data),
          idxs_(idxs),
          n_(n),
          d_(d),
          nodes_(nodes),
          prev_(idxs, idxs + n),
          cur_(static_cast<size_t>(n)),
          label_(static_cast<size_t>(n), 0),
          cursor_(static_cast<size_t>(n)),
          keys_(static_cast<size_t>(d)),
          orders_(static_cast<size_t>(d)),
          distinct_(static_cast<size_t>(d)) {}

    // Builds the tree over n >= 2 points, its root at `depth`.
    void run(int32_t depth) {
        std::vector<Range> level{{0, n_, 0}}, next;
        for (; !level.empty(); ++depth) {
            const int32_t dim = depth % d_;
            arrange(level, dim, depth);
            next.clear();
            for (const Range& r : level) split(r, dim, next);
            level.swap(next);
            prev_.swap(cur_);
        }
    }

private:
    // Column dim sorted whole, first needed at `depth`.
    const int32_t* column(int32_t dim, int32_t depth) {
        std::unique_ptr<int32_t[]>& order = orders_[dim];
        if (!order) {
            if (!bits_) bits_.reset(new Bits[2 * static_cast<size_t>(n_)]);
            order.reset(new int32_t[static_cast<size_t>(n_)]);
            distinct_[dim] =
                sort_column(keys(dim, depth), n_, order.get(), bits_.get(), bits_.get() + n_);
            keys_[dim].reset();
        }
        return order.get();
    }

    // The order_bits of column dim.  Read alone, a column touches one cache
    // line of the matrix per point: the keys of the next few columns that
    // levels below are likely to sort whole (their ranges still large) are
    // read in the same pass over the rows.
    const uint64_t* keys(int32_t dim, int32_t depth) {
        if (!keys_[dim]) {
            std::vector<int32_t> batch{dim};
            for (int32_t t = depth + 1; t < depth + d_ && batch.size() < 4; ++t) {
                const int32_t j = t % d_;
                if (t < 31 && (n_ >> t) > 256 && !orders_[j] && !keys_[j]) batch.push_back(j);
            }
            for (int32_t j : batch) keys_[j].reset(new uint64_t[static_cast<size_t>(n_)]);
            for (int32_t i = 0; i < n_; ++i)
                for (int32_t j : batch) keys_[j][i] = order_bits(data_[i * d_ + j]);
        }
        return keys_[dim].get();
    }

    // Sorts every range of the level on dim, from prev into cur.
    void arrange(const std::vector<Range>& level, int32_t dim, int32_t depth) {
        if (!orders_[dim] && small_ranges(level)) {
            // Sorting short ranges as the recursive build does is cheaper
            // than sorting a column that no level above needed.
            if (!scratch_) scratch_.reset(new Keyed[static_cast<size_t>(n_)]);
            for (const Range& r : level) {
                int32_t* range = cur_.data() + r.lo;
                std::copy_n(prev_.data() + r.lo, r.n, range);
                sort_literally(data_, d_, dim, range, r.n, scratch_.get());
            }
            return;
        }
        const int32_t* order = column(dim, depth);
        for (const Range& r : level) cursor_[r.node] = r.lo;
        for (int32_t i = 0; i < n_; ++i) {
            const int32_t p = order[i], node = label_[p];
            if (node >= 0) cur_[cursor_[node]++] = p;
        }
        if (distinct_[dim]) return;
        for (const Range& r : level) {
            int32_t* range = cur_.data() + r.lo;
            if (!has_equal_keys(data_, d_, dim, range, r.n)) continue;
            if (!scratch_) scratch_.reset(new Keyed[static_cast<size_t>(n_)]);
            std::copy_n(prev_.data() + r.lo, r.n, range);
            sort_literally(data_, d_, dim, range, r.n, scratch_.get());
        }
    }

    static bool small_ranges(const std::vector<Range>& level) {
        int64_t points = 0;
        for (const Range& r : level) points += r.n;
        return points <= int64_t{256} * static_cast<int64_t>(level.size());
    }

    // Makes the node of a sorted range and passes its halves on.
    void split(const Range& r, int32_t dim, std::vector<Range>& next) {
        const int32_t mid = r.n / 2, p = cur_[r.lo + mid];
        Node& node = nodes_[r.node];
        node.idx = p;
        node.dim = dim;
        node.val = data_[p * d_ + dim];
        idxs_[r.lo + mid] = p;
        label_[p] = -1;
        node.left = child({r.lo, mid, r.node + 1}, next);
        node.right = child({r.lo + mid + 1, r.n - mid - 1, r.node + 1 + mid}, next);
    }

    Node* child(const Range& c, std::vector<Range>& next) {
        if (c.n == 0) return nullptr;
        Node* node = nodes_ + c.node;
        if (c.n == 1) {  // a leaf: dim 0, val 0.0 as constructed
            node->idx = idxs_[c.lo] = cur_[c.lo];
            label_[node->idx] = -1;
            return node;
        }
        for (int32_t i = c.lo; i < c.lo + c.n; ++i) label_[cur_[i]] = c.node;
        next.push_back(c);
        return node;
    }

    const double* data_;
    int32_t* idxs_;
    int32_t n_, d_;
    Node* nodes_;
    std::vector<int32_t> prev_, cur_, label_, cursor_;
    std::unique_ptr<Keyed[]> scratch_;                // for sort_literally, made on first use
    std::unique_ptr<Bits[]> bits_;                    // for sort_column, made on first use
    std::vector<std::unique_ptr<uint64_t[]>> keys_;   // per dimension, read ahead by keys
    std::vector<std::unique_ptr<int32_t[]>> orders_;  // per dimension, sorted on first use
    std::vector<bool> distinct_;
};

}  // namespace

Node* build(const double* data, int32_t* idxs, int32_t n, int32_t d, int32_t depth) {
    if (n == 0) return nullptr;
    Tree tree(new Node[static_cast<size_t>(n)]);
    if (n == 1) {
        tree->idx = idxs[0];
    } else {
        Builder(data, idxs, n, d, tree.get()).run(depth);
    }
    return tree.release();
}

void destroy(Node* root) { delete[] root; }

}  // namespace kdtree
