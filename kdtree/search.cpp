// The k-nearest-neighbour search (knn, knn_rows).
//
// One search per query row, exactly as the recursive definition visits,
// admits and prunes, with one more reason to skip a far side that changes no
// result (Cell below).  knn_rows answers the rows in an order of its own
// (rows whose descent ends at nearby leaves one after the other, so that they
// find the same nodes and points in the cache) and writes each row's results
// at the row's own place; no row's search depends on another's.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "kdtree.hpp"

namespace kdtree {
namespace {

// Admission, the rule every heap move rests on: a candidate enters a heap
// that has room, and a full heap only if it beats the worst kept (the top),
// strictly: at equal distance the point met first stays.
inline bool beats(double dist, double worst) { return dist < worst; }

// Cands is one of the heaps below: full(), and worst() read only when full.
template <class Cands>
inline bool admits(const Cands& heap, double dist) {
    return !heap.full() || beats(dist, heap.worst());
}

// The dual, for bounds: when no point of a set lies below `bound`, a full heap
// whose worst is `worst` admits none of them if this holds, and goes on
// admitting none while the set is searched (the worst only falls while the
// heap stays full).  Every skip of the search (a far side by its plane or its
// cell, a distance left unfinished) is this test.
inline bool rules_out(double bound, double worst) { return !beats(bound, worst); }

// The side a query descends first at a node: left when diff = q[dim] - val
// is <= 0, right otherwise, a NaN diff included.
inline bool right_first(double diff) { return !(diff <= 0); }

// sq(q, p, d), with the dimension fixed at compile time (D == 0 reads it from
// d).  With `early`, once a partial sum (every D / 2 terms for D >= 16, every
// 8 terms for a dimension read from d) already rules the point out of a full
// heap, that partial sum instead: partial sums never decrease, so the whole
// sum would not be admitted either, and the distance of a point that is not
// admitted is not used.  Below 9 dimensions it never pays (see early_exit).
template <int D, class Cands>
inline double distance_or_bound(const double* q, const double* p, int32_t d, const Cands& heap,
                                bool early) {
    const int32_t n = D > 0 ? D : d;
    if constexpr (D > 0 && D <= 8) {
        return add_squares(0.0, q, p, 0, n);
    } else {
        if (!early) return add_squares(0.0, q, p, 0, n);
        constexpr int32_t block = D > 0 ? D / 2 : 8;
        double s = 0.0;
        int32_t j = 0;
        for (; j + block < n; j += block) {
            s = add_squares(s, q, p, j, j + block);
            if (heap.full() && rules_out(s, heap.worst())) return s;
        }
        return add_squares(s, q, p, j, n);
    }
}

// The points of a tree from build: its nodes lie in preorder in one block, and
// the last of them ends the descent that takes the right child where there is
// one and the left otherwise.
int64_t tree_size(const Node* root) {
    const Node* last = root;
    while (last->left != nullptr || last->right != nullptr)
        last = last->right != nullptr ? last->right : last->left;
    return last - root + 1;
}

// Whether distances stop at a partial sum that rules the point out.  The test
// is a branch on the sum's chain, mispredicted often: it pays only where it
// saves reading memory, for points over a cache line (more than 8
// coordinates) in a matrix beyond the fastest caches (over 512 KiB).
bool early_exit(const Node* root, int32_t d) {
    return d > 8 && tree_size(root) * d > (int64_t{512} << 10) / 8;
}

// The candidates of one row: a max-heap under HeapItem's ordering in storage
// of k items that outlives the row, moved by std::push_heap / std::pop_heap.
class Heap {
public:
    explicit Heap(int32_t k) : items_(static_cast<size_t>(k)), k_(k) {}

    void clear() { size_ = 0; }
    bool full() const { return size_ == k_; }
    double worst() const { return items_[0].dist; }  // the top; read only when full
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
    bool full() const { return !empty_; }
    double worst() const { return best_.dist; }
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
    double worst() const { return items_.front().dist; }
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
//
// With Bound, a far side that its plane does not rule out is also tested
// against its cell.  The walk knows, for each dimension, the squared offset
// fl(diff * diff) from q to the nearest plane of an ancestor whose far side
// the path has entered on that dimension (0.0 where there is none).  Every
// point of a far side lies beyond its plane on that plane's dimension, so
// with monotone rounding its term fl((q[j] - p[j])^2) in sq is at least the
// offset for j, and sq, which adds its terms from 0.0 in ascending j, is at
// least the offsets added from 0.0 in ascending j (both are ascending_sum).
// When that sum rules the far side out of a full heap (rules_out: admission
// is strict), the defined search would make no move in there, and the side
// is skipped.  A running sum of the offsets, updated along the path, drifts with
// rounding; it only tells when the exact re-sum is worth taking.  A NaN or
// infinite sum never skips anything.
//
// A node at depth t splits on t mod d, so the offset on that dimension is the
// one its ancestor at depth t - d left: offs[s] holds, for the step the path
// took from depth s, the offset on dimension s mod d of the cell it entered.
// Every step from depth s rewrites offs[s], so offs[0 .. t-1] always belong
// to the path to the node at depth t.  Depths below 0 read 0.0 (off).
template <int D, bool Bound>
struct Walk {
    struct Pending {
        const Node* node;
        double gap;          // squared distance from q to the splitting plane
        double sum;          // the running sum of the side's cell (Bound only)
        int32_t dim, depth;  // the parent's split dimension and depth
    };
    const double* q = nullptr;
    const Node* node = nullptr;  // the next to visit; null once the search is over
    int32_t depth = 0;           // its depth
    double sum = 0.0;            // the running sum of its cell (Bound only)
    int top = 0;
    int32_t d;
    bool early;          // distance_or_bound's early exit
    int64_t visits = 0;  // nodes visited, over all rows
    Pending stack[64];   // one entry per level at most; height <= 32
    // offs[s] at offs_[pad + s], after pad zeros; depths run from 0 to 31.
    static constexpr int32_t pad = 32;
    double offs_[pad + 64] = {};

    Walk(int32_t dims, bool early_exit) : d(D > 0 ? D : dims), early(early_exit) {}

    double off(int32_t s) const { return offs_[pad + std::max(s, -pad)]; }

    void start(const Node* root, const double* row) {
        q = row;
        node = root;
        depth = 0;
        sum = 0.0;
        top = 0;
    }

    // Visits `node` and moves on to the next node to visit.  Kept inline
    // (with pop) in every search loop, which the compiler would otherwise
    // not always do, at a cost of 10% at d = 16.
    template <class Cands>
    [[gnu::always_inline]] void step(const double* data, Cands& heap) {
        const Node* at = node;
        // A node whose left child is a leaf (a node with children always has
        // a left one) was built from two or three points.
        if (at->left != nullptr && at->left->left == nullptr) {
            bottom(data, heap);
            pop(heap);
            return;
        }
        ++visits;
        // The children's points are read next or soon: fetch them while
        // this one is measured.
        if (at->left != nullptr) __builtin_prefetch(data + at->left->idx * d);
        if (at->right != nullptr) __builtin_prefetch(data + at->right->idx * d);
        const double dist = distance_or_bound<D>(q, data + at->idx * d, d, heap, early);
        if (admits(heap, dist)) heap.offer(dist, at->idx);
        if (at->left != nullptr || at->right != nullptr) {
            const double diff = q[at->dim] - at->val;
            const bool right = right_first(diff);
            const Node* near = right ? at->right : at->left;
            const Node* far = right ? at->left : at->right;
            const double gap = diff * diff;
            double far_sum = 0.0;
            if constexpr (Bound) {
                const double here = off(depth - d);
                far_sum = (sum - here) + gap;
                offs_[pad + depth] = here;  // the near side keeps the parent's offset
            }
            stack[top] = {far, gap, far_sum, at->dim, depth};
            top += far != nullptr;
            node = near;
            if (near != nullptr) {
                ++depth;
                return;
            }
        }
        pop(heap);
    }

    // A subtree of two or three points, visited whole in the defined order:
    // the node, then its near leaf, then its far leaf, which goes untested
    // (see pop).  Their distances do not depend on one another and are taken
    // together, unless they may stop early.
    template <class Cands>
    void bottom(const double* data, Cands& heap) {
        const Node *at = node, *left = at->left, *right = at->right;
        visits += right != nullptr ? 3 : 2;
        const bool right_near = right != nullptr && right_first(q[at->dim] - at->val);
        const Node* near = right_near ? right : left;
        const Node* far = right_near ? left : right;
        if (early) {
            for (const Node* x : {at, near, far}) {
                if (x == nullptr) break;
                const double dist = distance_or_bound<D>(q, data + x->idx * d, d, heap, true);
                if (admits(heap, dist)) heap.offer(dist, x->idx);
            }
            return;
        }
        const int32_t n = D > 0 ? D : d;
        const double own = add_squares(0.0, q, data + at->idx * d, 0, n);
        const double first = add_squares(0.0, q, data + near->idx * d, 0, n);
        const double second = far != nullptr ? add_squares(0.0, q, data + far->idx * d, 0, n) : 0.0;
        if (admits(heap, own)) heap.offer(own, at->idx);
        if (admits(heap, first)) heap.offer(first, near->idx);
        if (far != nullptr && admits(heap, second)) heap.offer(second, far->idx);
    }

    // Moves on to the far side on top of the stack that is not ruled out;
    // node is null once there is none.
    template <class Cands>
    [[gnu::always_inline]] void pop(Cands& heap) {
        while (top > 0) {
            const Pending& p = stack[--top];
            // A far side of one point is visited untested: were it ruled out,
            // so would be its point (rules_out), and the visit moves nothing.
            if (heap.full() && (p.node->left != nullptr || p.node->right != nullptr)) {
                const double worst = heap.worst();
                if (rules_out(p.gap, worst)) continue;
                if constexpr (Bound)
                    if (p.sum >= worst && excludes(p, worst)) continue;  // sum: a hint
            }
            if constexpr (Bound) {
                offs_[pad + p.depth] = p.gap;
                sum = p.sum;
            }
            depth = p.depth + 1;
            node = p.node;
            return;
        }
        node = nullptr;
    }

    // The exact test: the offsets of p's cell added in ascending dimension.
    // Dimension j was last split at depth t - (dim - j) for j <= dim (from
    // first = t - dim >= 0 up to t, p's own plane, whose offset is p.gap), and
    // at t - (dim - j) - d for j > dim (up to first - 1).  Those at depths
    // below 0 have no plane; their offset 0.0 would add nothing to a sum of
    // squares, and is left out.
    bool excludes(const Pending& p, double worst) const {
        const int32_t t = p.depth, first = t - p.dim;
        const auto offset = [&](int32_t s) { return offs_[pad + s]; };
        double s = ascending_sum(0.0, first, t, offset) + p.gap;
        s = ascending_sum(s, std::max(0, t - d + 1), first, offset);
        return rules_out(s, worst) && s <= std::numeric_limits<double>::max();
    }
};

template <int D, bool Bound, class Cands>
void search(Walk<D, Bound>& walk, const Node* root, const double* q, const double* data,
            Cands& heap) {
    walk.start(root, q);
    while (walk.node != nullptr) walk.step(data, heap);
}

// The node where the descent along the near sides ends, as a preorder
// position: rows with close positions have close descents.  Indexed takes
// the side by index instead of by a branch that goes wrong half the time:
// cheaper while the nodes are in the cache, dearer once a wrong guess
// would at least have fetched the next node.
template <bool Indexed>
int32_t descent_end(const Node* root, const double* q) {
    const Node* node = root;
    for (;;) {
        if (node->left == nullptr && node->right == nullptr) break;
        const double diff = q[node->dim] - node->val;
        const Node* near;
        if constexpr (Indexed) {
            const Node* const sides[2] = {node->left, node->right};
            near = sides[right_first(diff)];
        } else {
            near = right_first(diff) ? node->right : node->left;
        }
        if (near == nullptr) break;
        node = near;
    }
    return static_cast<int32_t>(node - root);
}

// The rows in the order knn_rows answers them: by where their descent ends,
// in at most 2^16 runs of neighbouring ends (a counting sort), each run in
// the rows' own order.  Rows that end near each other search much the same
// nodes, so they find those nodes' points in the cache and their branches
// in the predictor.
std::vector<int32_t> answer_order(const Node* root, const double* queries, int32_t nq, int32_t d) {
    const int64_t n = tree_size(root);
    int shift = 0;
    while (((n - 1) >> shift) >= (1 << 16)) ++shift;
    std::vector<int32_t> run(static_cast<size_t>(nq)), order(static_cast<size_t>(nq));
    std::vector<int32_t> start(static_cast<size_t>(((n - 1) >> shift) + 2), 0);
    const bool indexed = n * static_cast<int64_t>(sizeof(Node)) <= (int64_t{1} << 20);
    for (int32_t i = 0; i < nq; ++i) {
        const double* q = queries + i * d;
        run[i] = (indexed ? descent_end<true>(root, q) : descent_end<false>(root, q)) >> shift;
        ++start[run[i] + 1];
    }
    for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
    for (int32_t i = 0; i < nq; ++i) order[start[run[i]]++] = i;
    return order;
}

// Answers the rows at positions 0, step, 2 step, ... of `order` with one
// walk, leaving out the positions that are multiples of skip (when not 0).
// Returns the nodes visited.
template <int D, bool Bound, class Cands>
int64_t answer(const Node* root, const double* queries, const double* data, int32_t d, int32_t k,
               const std::vector<int32_t>& order, size_t step, size_t skip, bool early,
               int32_t* idx_out, double* dst_out, Cands& heap) {
    Walk<D, Bound> walk(d, early);
    for (size_t at = 0; at < order.size(); at += step) {
        if (skip != 0 && at % skip == 0) continue;
        const int32_t i = order[at];
        heap.clear();
        search(walk, root, queries + i * d, data, heap);
        heap.drain(idx_out + i * k, dst_out + i * k);
    }
    return walk.visits;
}

// A batch of at least sampled_batch rows chooses its pruning by a sample of
// one row in sample_stride (16 rows or more), searched both ways.
constexpr int32_t sampled_batch = 512, sample_stride = 32;

template <int D, class Cands>
void rows(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
          int32_t k, int32_t* idx_out, double* dst_out, Pruning pruning, Cands heap) {
    const std::vector<int32_t> order = answer_order(root, queries, nq, d);
    const bool early = early_exit(root, d);
    size_t answered = 0;  // rows answered by the sample: every one in this many
    if (pruning == Pruning::automatic) {
        // The cell test saves visits but makes each dearer: it is taken where
        // a sample of rows, searched both ways, visits fewer than two thirds
        // as many nodes with it, or, from 12 dimensions on and with whole
        // distances, where a visit costs so much more than the test, fewer
        // than 95%.  Below four dimensions it saves next to nothing, and no
        // sample is taken.  Both ways give the same heaps, so the sample's
        // rows are answered once and for all.
        pruning = pruning_for(d);
        if (pruning == Pruning::cell && nq >= sampled_batch) {
            answered = sample_stride;
            const int64_t plane = answer<D, false>(root, queries, data, d, k, order, answered, 0,
                                                   early, idx_out, dst_out, heap);
            const int64_t cell = answer<D, true>(root, queries, data, d, k, order, answered, 0,
                                                 early, idx_out, dst_out, heap);
            const bool pays = d >= 12 && !early ? 19 * plane > 20 * cell : 2 * plane > 3 * cell;
            pruning = pays ? Pruning::cell : Pruning::plane;
        }
    }
    if (pruning == Pruning::cell)
        answer<D, true>(root, queries, data, d, k, order, 1, answered, early, idx_out, dst_out,
                        heap);
    else
        answer<D, false>(root, queries, data, d, k, order, 1, answered, early, idx_out, dst_out,
                         heap);
}

template <int D>
void rows_k(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
            int32_t k, int32_t* idx_out, double* dst_out, Pruning pruning) {
    if (k == 1)
        rows<D>(root, queries, nq, data, d, k, idx_out, dst_out, pruning, Single{});
    else
        rows<D>(root, queries, nq, data, d, k, idx_out, dst_out, pruning, Heap(k));
}

template <int D, bool Bound>
void knn_d(const Node* node, const double* q, const double* data, int32_t d, int32_t k,
           std::vector<HeapItem>& heap) {
    Vec cands(heap, k);
    Walk<D, Bound> walk(d, node != nullptr && early_exit(node, d));
    search(walk, node, q, data, cands);
}

using RowsFn = void (*)(const Node*, const double*, int32_t, const double*, int32_t, int32_t,
                        int32_t*, double*, Pruning);
using KnnFn = void (*)(const Node*, const double*, const double*, int32_t, int32_t,
                       std::vector<HeapItem>&);

template <int... Ds>
constexpr RowsFn rows_for(int32_t d, std::integer_sequence<int, Ds...>) {
    RowsFn fn = rows_k<0>;
    ((fn = (d == Ds ? rows_k<Ds> : fn)), ...);
    return fn;
}

template <bool Bound, int... Ds>
constexpr KnnFn knn_for(int32_t d, std::integer_sequence<int, Ds...>) {
    KnnFn fn = knn_d<0, Bound>;
    ((fn = (d == Ds ? knn_d<Ds, Bound> : fn)), ...);
    return fn;
}

// Dimensions with a search of their own.
using Unrolled = std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 8, 16>;

}  // namespace

Pruning pruning_for(int32_t d) { return d >= 4 ? Pruning::cell : Pruning::plane; }

void knn(const Node* node, const double* q, const double* data, int32_t d, int32_t k,
         std::vector<HeapItem>& heap, Pruning pruning) {
    if (pruning == Pruning::automatic) pruning = pruning_for(d);
    const KnnFn fn =
        pruning == Pruning::cell ? knn_for<true>(d, Unrolled{}) : knn_for<false>(d, Unrolled{});
    fn(node, q, data, d, k, heap);
}

void knn(const Node* node, const double* q, const double* data, int32_t d, int32_t k,
         std::vector<HeapItem>& heap) {
    knn(node, q, data, d, k, heap, Pruning::automatic);
}

void knn_rows(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
              int32_t k, int32_t* idx_out, double* dst_out, Pruning pruning) {
    if (root == nullptr || k == 0 || nq == 0) return;
    rows_for(d, Unrolled{})(root, queries, nq, data, d, k, idx_out, dst_out, pruning);
}

void knn_rows(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
              int32_t k, int32_t* idx_out, double* dst_out) {
    knn_rows(root, queries, nq, data, d, k, idx_out, dst_out, Pruning::automatic);
}

}  // namespace kdtree
