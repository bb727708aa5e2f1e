// Checks the core against a literal implementation of the same tree and
// search: indices sorted with std::sort through a comparator that reads the
// matrix, one allocation per node, a recursive search.  Also checks the tree
// shapes of small inputs.  Exits with 0 when everything agrees.  Built and
// run by scripts/test-native.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "kdtree.hpp"

using kdtree::HeapItem;
using kdtree::Node;

namespace {

int failures = 0;

void expect(bool ok, const char* what, int a = 0, int b = 0) {
    if (!ok && ++failures <= 20) std::printf("FAIL: %s (%d, %d)\n", what, a, b);
}

struct RefNode {
    int32_t idx = 0, dim = 0;
    double val = 0.0;
    std::unique_ptr<RefNode> left, right;
};

std::unique_ptr<RefNode> ref_build(const double* data, int32_t* idxs, int32_t n, int32_t d,
                                   int32_t depth) {
    if (n == 0) return nullptr;
    auto node = std::make_unique<RefNode>();
    if (n == 1) {
        node->idx = idxs[0];
        return node;
    }
    const int32_t dim = depth % d;
    std::sort(idxs, idxs + n,
              [&](int32_t a, int32_t b) { return data[a * d + dim] < data[b * d + dim]; });
    const int32_t mid = n / 2;
    node->idx = idxs[mid];
    node->dim = dim;
    node->val = data[node->idx * d + dim];
    node->left = ref_build(data, idxs, mid, d, depth + 1);
    node->right = ref_build(data, idxs + mid + 1, n - mid - 1, d, depth + 1);
    return node;
}

void ref_knn(const RefNode* node, const double* q, const double* data, int32_t d, int32_t k,
             std::vector<HeapItem>& heap) {
    if (node == nullptr) return;
    const double dist = kdtree::sq(q, data + node->idx * d, d);
    if (static_cast<int32_t>(heap.size()) < k) {
        heap.push_back({dist, node->idx});
        std::push_heap(heap.begin(), heap.end());
    } else if (dist < heap.front().dist) {
        std::pop_heap(heap.begin(), heap.end());
        heap.pop_back();
        heap.push_back({dist, node->idx});
        std::push_heap(heap.begin(), heap.end());
    }
    if (!node->left && !node->right) return;
    const double diff = q[node->dim] - node->val;
    const RefNode* near = diff <= 0 ? node->left.get() : node->right.get();
    const RefNode* far = diff <= 0 ? node->right.get() : node->left.get();
    ref_knn(near, q, data, d, k, heap);
    const double best = heap.empty() ? 1.0e308 : heap.front().dist;
    if (diff * diff < best || static_cast<int32_t>(heap.size()) < k)
        ref_knn(far, q, data, d, k, heap);
}

bool same_tree(const Node* a, const RefNode* b) {
    if (!a || !b) return !a && !b;
    return a->idx == b->idx && a->dim == b->dim && a->val == b->val &&
           same_tree(a->left, b->left.get()) && same_tree(a->right, b->right.get());
}

kdtree::Tree build_all(const std::vector<double>& data, int32_t n, int32_t d) {
    std::vector<int32_t> idxs(n);
    for (int32_t i = 0; i < n; ++i) idxs[i] = i;
    return kdtree::Tree(kdtree::build(data.data(), idxs.data(), n, d, 0));
}

// Checks the tree and the answers for data against the literal versions.
void compare_with_reference(const std::vector<double>& data, int32_t n, int32_t d,
                            const std::vector<double>& queries) {
    std::vector<int32_t> idxs(n);
    for (int32_t i = 0; i < n; ++i) idxs[i] = i;
    const auto ref = ref_build(data.data(), idxs.data(), n, d, 0);
    const kdtree::Tree tree = build_all(data, n, d);
    expect(same_tree(tree.get(), ref.get()), "tree differs from the literal build", n, d);

    const int32_t m = static_cast<int32_t>(queries.size()) / d;
    for (int32_t k : {1, 2, 5, n + 1}) {
        const int32_t kk = std::min(k, n);
        std::vector<int32_t> idx(static_cast<size_t>(m) * kk);
        std::vector<double> dst(idx.size());
        kdtree::knn_rows(tree.get(), queries.data(), m, data.data(), d, kk, idx.data(), dst.data());
        for (int32_t i = 0; i < m; ++i) {
            std::vector<HeapItem> heap, got;
            ref_knn(ref.get(), queries.data() + i * d, data.data(), d, kk, heap);
            kdtree::knn(tree.get(), queries.data() + i * d, data.data(), d, kk, got);
            expect(got.size() == heap.size(), "knn keeps a different number of points", i);
            for (size_t c = 0; c < got.size() && c < heap.size(); ++c)
                expect(got[c].idx == heap[c].idx && got[c].dist == heap[c].dist,
                       "knn's heap differs from the literal search", i, static_cast<int>(c));
            for (int32_t j = static_cast<int32_t>(heap.size()) - 1; j >= 0; --j) {
                expect(idx[i * kk + j] == heap.front().idx && dst[i * kk + j] == heap.front().dist,
                       "query differs from the literal search", i, j);
                std::pop_heap(heap.begin(), heap.end());
                heap.pop_back();
            }
        }
    }
}

// Coordinates with few distinct values (zeros of either sign among them), so
// that keys and distances tie everywhere.
void compare_on_levels(std::mt19937& gen, int32_t n, int32_t d, int levels) {
    std::uniform_int_distribution<int> pick(0, levels - 1);
    std::vector<double> data(static_cast<size_t>(n) * d), queries(200 * static_cast<size_t>(d));
    for (double& x : data) {
        x = pick(gen) * 0.5;
        if (x == 0.0 && pick(gen) % 2) x = -0.0;
    }
    for (double& x : queries) x = pick(gen) * 0.5 + (pick(gen) % 2) * 0.25;
    compare_with_reference(data, n, d, queries);
}

// Continuous coordinates of both signs, where no two keys are equal, and the
// same with a few keys made equal: a repeated value, and zeros of both signs.
void compare_on_reals(std::mt19937& gen, int32_t n, int32_t d, bool few_ties) {
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    std::uniform_int_distribution<int32_t> any(0, n * d - 1);
    std::vector<double> data(static_cast<size_t>(n) * d), queries(200 * static_cast<size_t>(d));
    for (double& x : data) x = real(gen);
    for (double& x : queries) x = real(gen);
    if (few_ties)
        for (int32_t t = 0; t < std::max(2, n / 50); ++t) {
            data[any(gen)] = 0.25;
            data[any(gen)] = t % 2 ? -0.0 : 0.0;
        }
    compare_with_reference(data, n, d, queries);
}

void check_shapes() {
    expect(build_all({}, 0, 2) == nullptr, "n = 0 gives no tree");

    const kdtree::Tree one = build_all({7.0, 8.0}, 1, 2);
    expect(one->idx == 0 && one->dim == 0 && one->val == 0.0 && !one->left && !one->right,
           "n = 1 gives a bare leaf");

    const kdtree::Tree two = build_all({5.0, 0.0, 2.0, 9.0}, 2, 2);
    expect(two->idx == 0 && two->dim == 0 && two->val == 5.0, "n = 2 root holds the larger");
    expect(two->left && two->left->idx == 1 && !two->left->left && !two->right,
           "n = 2 has one left leaf");

    const kdtree::Tree tied = build_all({3.0, 3.0}, 2, 1);
    expect(tied->idx == 1 && tied->left->idx == 0, "n = 2 tie keeps the sort's order");

    const kdtree::Tree three = build_all({2.0, 0.0, 0.0, 5.0, 1.0, 9.0}, 3, 2);
    expect(three->idx == 2 && three->dim == 0 && three->val == 1.0, "n = 3 root is the median");
    expect(three->left->idx == 1 && three->right->idx == 0, "n = 3 children");
    expect(three->left->dim == 0 && three->left->val == 0.0 && three->right->val == 0.0,
           "n = 3 children are bare leaves");

    const kdtree::Tree four = build_all({0.0, 4.0, 1.0, 3.0, 2.0, 2.0, 3.0, 1.0}, 4, 2);
    expect(four->idx == 2 && four->val == 2.0, "n = 4 root is sorted position 2");
    const Node* l = four->left;
    expect(l->dim == 1 && l->idx == 0 && l->val == 4.0, "n = 4 left splits on dimension 1");
    expect(l->left && l->left->idx == 1 && !l->right, "n = 4 left has only a left leaf");
    expect(four->right->idx == 3 && !four->right->left && !four->right->right,
           "n = 4 right is a leaf");
}

}  // namespace

int main() {
    check_shapes();
    std::mt19937 gen(12345);
    for (int32_t n : {1, 2, 3, 17, 64, 300, 2000})
        for (int32_t d : {1, 2, 3, 5, 9}) {
            for (int levels : {2, 5, 1000}) compare_on_levels(gen, n, d, levels);
            compare_on_reals(gen, n, d, false);
            compare_on_reals(gen, n, d, true);
        }
    std::printf(failures ? "%d failures\n" : "all agree\n", failures);
    return failures ? 1 : 0;
}
