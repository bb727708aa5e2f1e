// The k-nearest-neighbour search (knn, knn_rows).
//
// One search per query row, exactly as the recursive definition visits,
// admits and prunes.  knn_rows answers the rows in an order of its own (rows
// whose descent ends at nearby leaves one after the other, so that they find
// the same nodes and points in the cache) and writes each row's results at
// the row's own place; no row's search depends on another's.
#include <algorithm>
#include <utility>
#include <vector>

#include "kdtree.hpp"

namespace kdtree {
namespace {

// sq with the dimension fixed at compile time; D == 0 reads it from d.
// Same terms, same order of additions.
template <int D>
inline double sq_n(const double* a, const double* b, int32_t d) {
    if constexpr (D == 0) {
        return sq(a, b, d);
    } else {
        double s = 0.0;
        for (int j = 0; j < D; ++j) {
            const double t = a[j] - b[j];
            s += t * t;
        }
        return s;
    }
}

// sq(q, p, d), or, for D >= 6, possibly only the sum of the first half of
// its terms when that already keeps the point out of the heap: partial sums
// never decrease, so the whole sum would not be admitted either, and the
// distance of a point that is not admitted is not used.
template <int D, class Cands>
inline double distance_or_bound(const double* q, const double* p, int32_t d, const Cands& heap) {
    if constexpr (D >= 6) {
        double s = 0.0;
        for (int j = 0; j < D / 2; ++j) {
            const double t = q[j] - p[j];
            s += t * t;
        }
        if (!heap.admits(s)) return s;
        for (int j = D / 2; j < D; ++j) {
            const double t = q[j] - p[j];
            s += t * t;
        }
        return s;
    } else {
        return sq_n<D>(q, p, d);
    }
}

// The candidates of one row: a max-heap under HeapItem's ordering in storage
// of k items that outlives the row, moved by std::push_heap / std::pop_heap.
class Heap {
public:
    explicit Heap(int32_t k) : items_(static_cast<size_t>(k)), k_(k) {}

    void clear() { size_ = 0; }
    // A point at dist is admitted while the heap is not full, then only if
    // strictly closer than the top.  A far side at squared plane distance
    // gap is searched if gap is below the top or the heap is not full.
    bool admits(double dist) const { return size_ < k_ || dist < items_[0].dist; }
    bool opens(double gap) const { return gap < items_[0].dist || size_ < k_; }
    void offer(double dist, int32_t idx) { size_ < k_ ? push(dist, idx) : replace(dist, idx); }

    // Offered while not full: push.
    void push(double dist, int32_t idx) {
        items_[size_++] = {dist, idx};
        std::push_heap(items_.data(), items_.data() + size_);
    }

    // Offered when full and closer than the top: pop, then push (not a
    // single replace-and-sift).
    void replace(double dist, int32_t idx) {
        std::pop_heap(items_.data(), items_.data() + size_);
        items_[size_ - 1] = {dist, idx};
        std::push_heap(items_.data(), items_.data() + size_);
    }

    // Empties the heap into one result row, nearest first.
    void drain(int32_t* idx_out, double* dst_out) {
        for (; size_ > 0; --size_) {
            idx_out[size_ - 1] = items_[0].idx;
            dst_out[size_ - 1] = items_[0].dist;
            std::pop_heap(items_.data(), items_.data() + size_);
        }
    }

private:
    std::vector<HeapItem> items_;
    int32_t size_ = 0, k_;
};

// The same moves for k = 1: a heap of one item, where a pop then a push
// amounts to overwriting it.
class Single {
public:
    void clear() { empty_ = true; }
    bool admits(double dist) const { return empty_ || dist < best_.dist; }
    bool opens(double gap) const { return gap < best_.dist || empty_; }
    void offer(double dist, int32_t idx) { empty_ ? push(dist, idx) : replace(dist, idx); }
    void push(double dist, int32_t idx) {
        best_ = {dist, idx};
        empty_ = false;
    }
    void replace(double dist, int32_t idx) { best_ = {dist, idx}; }
    void drain(int32_t* idx_out, double* dst_out) {
        *idx_out = best_.idx;
        *dst_out = best_.dist;
        empty_ = true;
    }

private:
    HeapItem best_{0.0, 0};
    bool empty_ = true;
};

// knn's heap: the caller's vector, as it stands.
class Vec {
public:
    Vec(std::vector<HeapItem>& items, int32_t k) : items_(items), k_(k) {}
    bool full() const { return !(static_cast<int32_t>(items_.size()) < k_); }
    bool admits(double dist) const { return !full() || dist < items_.front().dist; }
    bool opens(double gap) const { return !full() || gap < items_.front().dist; }
    void offer(double dist, int32_t idx) { full() ? replace(dist, idx) : push(dist, idx); }
    void push(double dist, int32_t idx) {
        items_.push_back({dist, idx});
        std::push_heap(items_.begin(), items_.end());
    }
    void replace(double dist, int32_t idx) {
        std::pop_heap(items_.begin(), items_.end());
        items_.back() = {dist, idx};
        std::push_heap(items_.begin(), items_.end());
    }

private:
    std::vector<HeapItem>& items_;
    int32_t k_;
};

// One row's search: the recursive definition (own point, then the near side
// in full, then the far side unless its plane is too far) run with an
// explicit stack, one visit per step.  A far side is decided when it is
// popped, which is right after the near subtree pushed above it has been
// searched, with the heap as it stands then.
template <int D>
struct Walk {
    struct Pending {
        const Node* node;
        double gap;  // squared distance from q to the splitting plane
    };
    const double* q = nullptr;
    const Node* node = nullptr;  // the next to visit; null once the search is over
    int top = 0;
    Pending stack[64];  // one entry per level at most; height <= 32

    void start(const Node* root, const double* row) {
        q = row;
        node = root;
        top = 0;
    }

    // Visits `node` and moves on to the next node to visit.
    template <class Cands>
    void step(const double* data, int32_t d, Cands& heap) {
        const Node* at = node;
        const double dist = distance_or_bound<D>(q, data + at->idx * d, d, heap);
        if (heap.admits(dist)) heap.offer(dist, at->idx);
        if (at->left != nullptr || at->right != nullptr) {
            const double diff = q[at->dim] - at->val;
            const bool right_first = !(diff <= 0);  // also for a NaN diff
            const Node* near = right_first ? at->right : at->left;
            const Node* far = right_first ? at->left : at->right;
            stack[top] = {far, diff * diff};
            top += far != nullptr;
            node = near;
            if (near != nullptr) return;
        }
        while (top > 0) {
            const Pending p = stack[--top];
            if (heap.opens(p.gap)) {
                node = p.node;
                return;
            }
        }
        node = nullptr;
    }
};

template <int D, class Cands>
void search(const Node* root, const double* q, const double* data, int32_t d, Cands& heap) {
    Walk<D> walk;
    walk.start(root, q);
    while (walk.node != nullptr) walk.step(data, d, heap);
}

// The node where the descent along the near sides ends, as a preorder
// position: rows with close positions have close descents.
int32_t descent_end(const Node* root, const double* q) {
    const Node* node = root;
    for (;;) {
        if (node->left == nullptr && node->right == nullptr) break;
        const double diff = q[node->dim] - node->val;
        const Node* near = !(diff <= 0) ? node->right : node->left;
        if (near == nullptr) break;
        node = near;
    }
    return static_cast<int32_t>(node - root);
}

template <int D, class Cands>
void rows(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
          int32_t k, int32_t* idx_out, double* dst_out, Cands heap) {
    std::vector<std::pair<int32_t, int32_t>> order(static_cast<size_t>(nq));  // (end, row)
    for (int32_t i = 0; i < nq; ++i) order[i] = {descent_end(root, queries + i * d), i};
    std::sort(order.begin(), order.end());
    for (const auto& [end, i] : order) {
        heap.clear();
        search<D>(root, queries + i * d, data, d, heap);
        heap.drain(idx_out + i * k, dst_out + i * k);
    }
}

template <int D>
void rows_k(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
            int32_t k, int32_t* idx_out, double* dst_out) {
    if (k == 1)
        rows<D>(root, queries, nq, data, d, k, idx_out, dst_out, Single{});
    else
        rows<D>(root, queries, nq, data, d, k, idx_out, dst_out, Heap(k));
}

template <int D>
void knn_d(const Node* node, const double* q, const double* data, int32_t d, int32_t k,
           std::vector<HeapItem>& heap) {
    Vec cands(heap, k);
    search<D>(node, q, data, d, cands);
}

using RowsFn = void (*)(const Node*, const double*, int32_t, const double*, int32_t, int32_t,
                        int32_t*, double*);
using KnnFn = void (*)(const Node*, const double*, const double*, int32_t, int32_t,
                       std::vector<HeapItem>&);

template <int... Ds>
constexpr RowsFn rows_for(int32_t d, std::integer_sequence<int, Ds...>) {
    RowsFn fn = rows_k<0>;
    ((fn = (d == Ds ? rows_k<Ds> : fn)), ...);
    return fn;
}

template <int... Ds>
constexpr KnnFn knn_for(int32_t d, std::integer_sequence<int, Ds...>) {
    KnnFn fn = knn_d<0>;
    ((fn = (d == Ds ? knn_d<Ds> : fn)), ...);
    return fn;
}

// Dimensions with a search of their own.
using Unrolled = std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 8>;

}  // namespace

void knn(const Node* node, const double* q, const double* data, int32_t d, int32_t k,
         std::vector<HeapItem>& heap) {
    knn_for(d, Unrolled{})(node, q, data, d, k, heap);
}

void knn_rows(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
              int32_t k, int32_t* idx_out, double* dst_out) {
    if (root == nullptr || k == 0 || nq == 0) return;
    rows_for(d, Unrolled{})(root, queries, nq, data, d, k, idx_out, dst_out);
}

}  // namespace kdtree
