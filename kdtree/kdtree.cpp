#include "kdtree.hpp"

#include <algorithm>
#include <utility>

namespace kdtree {
namespace {

// A row index with the coordinate it is currently sorted on.  std::sort's
// moves depend only on the outcomes of its comparisons, so sorting these
// pairs by key permutes the indices exactly as sorting the bare indices with
// a comparator that looks the key up in the matrix, without the scattered
// reads in every comparison.
struct Keyed {
    double key;
    int32_t idx;
};

inline bool key_less(const Keyed &a, const Keyed &b) { return a.key < b.key; }

// Builds the subtree over items[0 .. n-1], taking its nodes from `next` on in
// preorder.
Node *grow(const double *data, Keyed *items, int32_t n, int32_t d, int32_t depth, Node *&next) {
    if (n == 0) return nullptr;
    Node *node = next++;
    if (n == 1) {
        node->idx = items[0].idx;
        return node;
    }
    const int32_t dim = depth % d;
    for (int32_t i = 0; i < n; ++i) items[i].key = data[items[i].idx * d + dim];
    std::sort(items, items + n, key_less);
    const int32_t mid = n / 2;
    node->idx = items[mid].idx;
    node->dim = dim;
    node->val = items[mid].key;
    node->left = grow(data, items, mid, d, depth + 1, next);
    node->right = grow(data, items + mid + 1, n - mid - 1, d, depth + 1, next);
    return node;
}

// sq with the dimension fixed at compile time; D == 0 reads it from d.
// Same terms, same order of additions.
template <int D>
inline double sq_n(const double *a, const double *b, int32_t d) {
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

// The recursive search (own point, then the near side in full, then the far
// side unless its plane is too far) run with an explicit stack: a far side
// is decided when it is popped, which is right after the near subtree that
// was pushed above it has been searched, with the heap as it stands then.
template <int D>
void search(const Node *node, const double *q, const double *data, int32_t d, int32_t k,
            std::vector<HeapItem> &heap) {
    struct Pending {
        const Node *node;
        double gap;  // squared distance from q to the splitting plane
    };
    Pending stack[64];  // one entry per level at most; height <= 32
    int top = 0;
    int32_t size = static_cast<int32_t>(heap.size());
    double best = heap.empty() ? 1.0e308 : heap.front().dist;  // the top's distance
    for (;;) {
        while (node != nullptr) {
            const double dist = sq_n<D>(q, data + node->idx * d, d);
            if (size < k) {
                heap.push_back({dist, node->idx});
                std::push_heap(heap.begin(), heap.end());
                ++size;
                best = heap.front().dist;
            } else if (dist < best) {
                // Pop, then push: not a single replace-and-sift.
                std::pop_heap(heap.begin(), heap.end());
                heap.back() = {dist, node->idx};
                std::push_heap(heap.begin(), heap.end());
                best = heap.front().dist;
            }
            if (node->left == nullptr && node->right == nullptr) break;
            const double diff = q[node->dim] - node->val;
            const bool right_first = !(diff <= 0);  // also for a NaN diff
            const Node *near = right_first ? node->right : node->left;
            const Node *far = right_first ? node->left : node->right;
            stack[top] = {far, diff * diff};
            top += far != nullptr;
            node = near;
        }
        for (node = nullptr; node == nullptr;) {
            if (top == 0) return;
            const Pending p = stack[--top];
            if (p.gap < best || size < k) node = p.node;
        }
    }
}

template <int D>
void rows(const Node *root, const double *queries, int32_t nq, const double *data, int32_t d,
          int32_t k, int32_t *idx_out, double *dst_out) {
    std::vector<HeapItem> heap;  // storage reused from row to row
    for (int32_t i = 0; i < nq; ++i) {
        heap.clear();
        search<D>(root, queries + i * d, data, d, k, heap);
        for (int32_t j = static_cast<int32_t>(heap.size()) - 1; j >= 0; --j) {
            idx_out[i * k + j] = heap.front().idx;
            dst_out[i * k + j] = heap.front().dist;
            std::pop_heap(heap.begin(), heap.end());
            heap.pop_back();
        }
    }
}

using RowsFn = void (*)(const Node *, const double *, int32_t, const double *, int32_t, int32_t,
                        int32_t *, double *);
using SearchFn = void (*)(const Node *, const double *, const double *, int32_t, int32_t,
                          std::vector<HeapItem> &);

template <int... Ds>
constexpr RowsFn rows_for(int32_t d, std::integer_sequence<int, Ds...>) {
    RowsFn fn = rows<0>;
    ((fn = (d == Ds ? rows<Ds> : fn)), ...);
    return fn;
}

template <int... Ds>
constexpr SearchFn search_for(int32_t d, std::integer_sequence<int, Ds...>) {
    SearchFn fn = search<0>;
    ((fn = (d == Ds ? search<Ds> : fn)), ...);
    return fn;
}

// Dimensions with a search of their own.
using Unrolled = std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 8>;

}  // namespace

Node *build(const double *data, int32_t *idxs, int32_t n, int32_t d, int32_t depth) {
    if (n == 0) return nullptr;
    std::unique_ptr<Keyed[]> items(new Keyed[n]);
    for (int32_t i = 0; i < n; ++i) items[i] = {0.0, idxs[i]};
    Tree tree(new Node[n]);
    Node *next = tree.get();
    grow(data, items.get(), n, d, depth, next);
    for (int32_t i = 0; i < n; ++i) idxs[i] = items[i].idx;
    return tree.release();
}

void destroy(Node *root) { delete[] root; }

void knn(const Node *node, const double *q, const double *data, int32_t d, int32_t k,
         std::vector<HeapItem> &heap) {
    search_for(d, Unrolled{})(node, q, data, d, k, heap);
}

void knn_rows(const Node *root, const double *queries, int32_t nq, const double *data, int32_t d,
              int32_t k, int32_t *idx_out, double *dst_out) {
    if (k == 0) return;
    rows_for(d, Unrolled{})(root, queries, nq, data, d, k, idx_out, dst_out);
}

}  // namespace kdtree
