// Static k-d tree over a row-major float64 point matrix, with exact
// k-nearest-neighbour search.  Plain records and free functions; no Python.
//
// The data matrix has n rows of d coordinates; coordinate j of point i lies
// at data[i * d + j].  Flat positions are 32-bit, so callers keep n * d below
// 2^31.  The tree keeps row indices and split values only, never coordinates.
// Points and query rows are read as doubles in place: their memory must be
// aligned for double.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kdtree {

struct Node {
    int32_t idx = 0;        // row of the point stored here
    int32_t dim = 0;        // split dimension (0 in a one-point leaf)
    double val = 0.0;       // data[idx * d + dim] (0.0 in a one-point leaf)
    Node* left = nullptr;   // points sorted before idx on dim
    Node* right = nullptr;  // points sorted after idx on dim
};

struct HeapItem {
    double dist;  // squared distance to the query point
    int32_t idx;  // row of the candidate
};

// Ordering of the candidate max-heap: by distance alone, strictly.
inline bool operator<(const HeapItem& a, const HeapItem& b) { return a.dist < b.dist; }

// The one sum of the core: s plus term(j) for j = from .. to-1, added one at
// a time in ascending j.  The squared distance is this sum from 0.0; so is
// the lower bound of the cell pruning (search.cpp), whose proof rests on the
// two sums adding their terms in the same order.
template <class Term>
inline double ascending_sum(double s, int32_t from, int32_t to, Term term) {
    for (int32_t j = from; j < to; ++j) s += term(j);
    return s;
}

// s plus the squared differences of a and b on coordinates from .. to-1.
inline double add_squares(double s, const double* a, const double* b, int32_t from, int32_t to) {
    return ascending_sum(s, from, to, [&](int32_t j) {
        const double t = a[j] - b[j];
        return t * t;
    });
}

// Squared Euclidean distance, summed from 0.0 over j = 0 .. d-1 in order.
inline double sq(const double* a, const double* b, int32_t d) {
    return add_squares(0.0, a, b, 0, d);
}

// Builds the tree over idxs[0 .. n-1] (reordered in place), whose root sits at
// `depth`.  Returns null for n == 0.  All n nodes live in one block, in
// preorder (a node, its left subtree, its right subtree), owned by the root:
// release it with destroy(root).  Requires d >= 1 when n >= 2 and no NaN in
// the data (the sort needs a consistent order).
Node* build(const double* data, int32_t* idxs, int32_t n, int32_t d, int32_t depth);

// Releases a tree returned by build.  Null is allowed.
void destroy(Node* root);

struct TreeRelease {
    void operator()(Node* root) const { destroy(root); }
};
using Tree = std::unique_ptr<Node, TreeRelease>;

// Which far sides the search skips; the heaps come out the same either way,
// item for item.
//   plane:     those whose splitting plane is too far, as the search is defined;
//   cell:      also those whose whole cell is too far (see search.cpp);
//   automatic: cell where it pays (for a large batch of rows, as a sample
//              of them shows), else plane.
enum class Pruning { plane, cell, automatic };

// The pruning chosen without a sample, for points of d coordinates.
Pruning pruning_for(int32_t d);

// Adds the k nearest points of the subtree at `node` to `heap`, a max-heap
// under HeapItem's ordering kept with std::push_heap / std::pop_heap.
// Requires k >= 1 and a subtree of a tree from build, whose split dimension
// grows by one, modulo d, from each node to its children.
void knn(const Node* node, const double* q, const double* data, int32_t d, int32_t k,
         std::vector<HeapItem>& heap);
void knn(const Node* node, const double* q, const double* data, int32_t d, int32_t k,
         std::vector<HeapItem>& heap, Pruning pruning);

// Answers nq query rows (row i at queries + i * d) with k >= 0 neighbours
// each, k <= number of points: row i of idx_out and dst_out (flat position
// i * k + c) gets neighbour c, nearest first.  nq * k and nq * d stay below 2^31.
void knn_rows(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
              int32_t k, int32_t* idx_out, double* dst_out);
void knn_rows(const Node* root, const double* queries, int32_t nq, const double* data, int32_t d,
              int32_t k, int32_t* idx_out, double* dst_out, Pruning pruning);

}  // namespace kdtree
