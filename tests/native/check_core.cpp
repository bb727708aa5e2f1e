// Checks the core against a literal implementation of the same tree and
// search: indices sorted with std::sort through a comparator that reads the
// matrix, one allocation per node, a recursive search.  Every pruning of the
// core must leave the very heap arrays the literal search leaves, item for
// item, on data with and without ties, clustered, duplicated, on a grid and
// with extreme values, for queries of every sort (see queries_for).  Also
// checks the tree shapes of small inputs.  Exits with 0 when everything
// agrees.  Built and run by scripts/test-native.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kdtree.hpp"

using kdtree::HeapItem;
using kdtree::Node;

namespace {

int failures = 0;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

void expect(bool ok, const char* data, const char* what, int a = 0, int b = 0) {
    if (!ok && ++failures <= 20) std::printf("FAIL: %s: %s (%d, %d)\n", data, what, a, b);
}

void expect_shape(bool ok, const char* what) { expect(ok, "shapes", what); }

// Equal bits, or both NaN: the sign and payload of a NaN sum depend on which
// operand of an addition the compiler puts first, which it may choose.
bool same_value(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b) || (a != a && b != b);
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

// The raw heap arrays, before they are drained: same size, same items in
// the same positions.
bool same_heap(const std::vector<HeapItem>& a, const std::vector<HeapItem>& b) {
    if (a.size() != b.size()) return false;
    for (size_t c = 0; c < a.size(); ++c)
        if (a[c].idx != b[c].idx || !same_value(a[c].dist, b[c].dist)) return false;
    return true;
}

constexpr kdtree::Pruning prunings[] = {kdtree::Pruning::plane, kdtree::Pruning::cell,
                                        kdtree::Pruning::automatic};

// Checks the tree and the answers for data against the literal versions:
// the raw heap of knn under every pruning, and the rows of knn_rows.
void compare_with_reference(const std::vector<double>& data, int32_t n, int32_t d,
                            const std::vector<double>& queries, std::initializer_list<int32_t> ks,
                            const char* what) {
    std::vector<int32_t> idxs(n);
    for (int32_t i = 0; i < n; ++i) idxs[i] = i;
    const auto ref = ref_build(data.data(), idxs.data(), n, d, 0);
    const kdtree::Tree tree = build_all(data, n, d);
    expect(same_tree(tree.get(), ref.get()), what, "tree differs from the literal build", n, d);

    const int32_t m = static_cast<int32_t>(queries.size()) / d;
    for (int32_t k : ks) {
        const int32_t kk = std::min(k, n);
        std::vector<std::vector<HeapItem>> want(m);
        for (int32_t i = 0; i < m; ++i) {
            ref_knn(ref.get(), queries.data() + i * d, data.data(), d, kk, want[i]);
            for (kdtree::Pruning pruning : prunings) {
                std::vector<HeapItem> got;
                kdtree::knn(tree.get(), queries.data() + i * d, data.data(), d, kk, got, pruning);
                expect(same_heap(got, want[i]), what, "knn's heap differs from the literal search",
                       i, kk);
            }
        }
        for (kdtree::Pruning pruning : prunings) {
            std::vector<int32_t> idx(static_cast<size_t>(m) * kk);
            std::vector<double> dst(idx.size());
            kdtree::knn_rows(tree.get(), queries.data(), m, data.data(), d, kk, idx.data(),
                             dst.data(), pruning);
            for (int32_t i = 0; i < m; ++i) {
                std::vector<HeapItem> heap = want[i];
                bool same = true;
                for (int32_t j = static_cast<int32_t>(heap.size()) - 1; j >= 0; --j) {
                    same = same && idx[i * kk + j] == heap.front().idx &&
                           same_value(dst[i * kk + j], heap.front().dist);
                    std::pop_heap(heap.begin(), heap.end());
                    heap.pop_back();
                }
                expect(same, what, "knn_rows differs from the literal search", i, kk);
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
    compare_with_reference(data, n, d, queries, {1, 2, 5, n + 1}, "levels");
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
    compare_with_reference(data, n, d, queries, {1, 2, 5, n + 1}, "reals");
}

enum class Kind { uniform, clustered, duplicates, grid, extremes };

const char* name(Kind kind) {
    switch (kind) {
        case Kind::uniform: return "uniform";
        case Kind::clustered: return "clustered";
        case Kind::duplicates: return "duplicates";
        case Kind::grid: return "grid";
        case Kind::extremes: return "extremes";
    }
    return "";
}

// Points of the kind: uniform in the unit cube; a mixture of narrow
// Gaussians; copies of a few points; small integers; uniform with values at
// the ends of the range (infinities, 1e200, 1e-300, zeros of both signs).
std::vector<double> points(std::mt19937& gen, Kind kind, int32_t n, int32_t d) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> small(0, 4);
    std::vector<double> data(static_cast<size_t>(n) * d);
    if (kind == Kind::clustered || kind == Kind::duplicates) {
        const int32_t groups = kind == Kind::clustered ? 6 : 15;
        std::vector<double> centre(static_cast<size_t>(groups) * d);
        for (double& x : centre) x = unit(gen);
        std::uniform_int_distribution<int32_t> group(0, groups - 1);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t g = group(gen);
            const double width = kind == Kind::clustered ? 0.01 * (g + 1) : 0.0;
            for (int32_t j = 0; j < d; ++j)
                data[i * d + j] = centre[g * d + j] + width * normal(gen);
        }
        return data;
    }
    for (double& x : data) x = kind == Kind::grid ? small(gen) : unit(gen);
    if (kind == Kind::extremes) {
        const double ends[] = {inf, -inf, 1e200, -1e200, 1e-300, -1e-300, 0.0, -0.0};
        std::uniform_int_distribution<size_t> where(0, data.size() - 1), which(0, 7);
        for (size_t t = 0; t < data.size() / 20 + 1; ++t) data[where(gen)] = ends[which(gen)];
    }
    return data;
}

// Queries of every sort for a tree over data: points of the data, points
// outside its box and far away from it, points on splitting planes (each
// coordinate set to the split value of a node on a random descent), and
// points with NaN, infinite, huge and tiny coordinates.
std::vector<double> queries_for(std::mt19937& gen, const std::vector<double>& data, int32_t n,
                                int32_t d, const Node* root) {
    std::uniform_real_distribution<double> unit(0.0, 1.0), wide(-2.0, 3.0);
    std::uniform_int_distribution<int32_t> row(0, n - 1), coord(0, d - 1);
    std::uniform_int_distribution<int> coin(0, 1), which(0, 8);
    const double odd[] = {nan, inf, -inf, 1e200, -1e200, 1e-300, -1e-300, 0.0, -0.0};
    std::vector<double> qs;
    auto add = [&](auto&& coordinate) {
        for (int32_t j = 0; j < d; ++j) qs.push_back(coordinate(j));
    };
    for (int t = 0; t < 100; ++t) {
        const int32_t r = row(gen);
        add([&](int32_t j) { return data[r * d + j]; });  // from the data
    }
    for (int t = 0; t < 100; ++t) add([&](int32_t) { return wide(gen); });  // around and outside
    for (int t = 0; t < 40; ++t) {
        const int32_t r = row(gen);
        const double shift = coin(gen) ? 1e6 : -1e6;
        add([&](int32_t j) { return data[r * d + j] + shift; });  // far away
    }
    for (int t = 0; t < 200; ++t) {  // on the planes of a descent
        const int32_t r = row(gen);
        std::vector<double> q(data.begin() + r * d, data.begin() + (r + 1) * d);
        for (const Node* node = root; node != nullptr && (node->left || node->right);
             node = coin(gen) ? node->left : node->right)
            q[node->dim] = node->val;
        add([&](int32_t j) { return q[j]; });
    }
    for (int t = 0; t < 100; ++t) {  // odd coordinates in an ordinary point
        const int32_t r = row(gen);
        std::vector<double> q(data.begin() + r * d, data.begin() + (r + 1) * d);
        for (int c = 0; c < 1 + coin(gen); ++c) q[coord(gen)] = odd[which(gen)];
        add([&](int32_t j) { return q[j]; });
    }
    return qs;
}

void compare_on_kind(std::mt19937& gen, Kind kind, int32_t n, int32_t d) {
    const std::vector<double> data = points(gen, kind, n, d);
    const kdtree::Tree tree = build_all(data, n, d);
    compare_with_reference(data, n, d, queries_for(gen, data, n, d, tree.get()), {1, 10, 100},
                           name(kind));
}

void check_shapes() {
    expect_shape(build_all({}, 0, 2) == nullptr, "n = 0 gives no tree");

    const kdtree::Tree one = build_all({7.0, 8.0}, 1, 2);
    expect_shape(one->idx == 0 && one->dim == 0 && one->val == 0.0 && !one->left && !one->right,
                 "n = 1 gives a bare leaf");

    const kdtree::Tree two = build_all({5.0, 0.0, 2.0, 9.0}, 2, 2);
    expect_shape(two->idx == 0 && two->dim == 0 && two->val == 5.0, "n = 2 root holds the larger");
    expect_shape(two->left && two->left->idx == 1 && !two->left->left && !two->right,
                 "n = 2 has one left leaf");

    const kdtree::Tree tied = build_all({3.0, 3.0}, 2, 1);
    expect_shape(tied->idx == 1 && tied->left->idx == 0, "n = 2 tie keeps the sort's order");

    const kdtree::Tree three = build_all({2.0, 0.0, 0.0, 5.0, 1.0, 9.0}, 3, 2);
    expect_shape(three->idx == 2 && three->dim == 0 && three->val == 1.0,
                 "n = 3 root is the median");
    expect_shape(three->left->idx == 1 && three->right->idx == 0, "n = 3 children");
    expect_shape(three->left->dim == 0 && three->left->val == 0.0 && three->right->val == 0.0,
                 "n = 3 children are bare leaves");

    const kdtree::Tree four = build_all({0.0, 4.0, 1.0, 3.0, 2.0, 2.0, 3.0, 1.0}, 4, 2);
    expect_shape(four->idx == 2 && four->val == 2.0, "n = 4 root is sorted position 2");
    const Node* l = four->left;
    expect_shape(l->dim == 1 && l->idx == 0 && l->val == 4.0, "n = 4 left splits on dimension 1");
    expect_shape(l->left && l->left->idx == 1 && !l->right, "n = 4 left has only a left leaf");
    expect_shape(four->right->idx == 3 && !four->right->left && !four->right->right,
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
    for (Kind kind :
         {Kind::uniform, Kind::clustered, Kind::duplicates, Kind::grid, Kind::extremes}) {
        // 1500 x 48 is past the size from which distances stop at a partial sum.
        for (int32_t d : {1, 2, 3, 8, 16, 32, 48}) compare_on_kind(gen, kind, 1500, d);
        for (int32_t n : {2, 3, 7, 16, 40, 129})
            for (int32_t d : {1, 3, 8, 16}) compare_on_kind(gen, kind, n, d);
    }
    std::printf(failures ? "%d failures\n" : "all agree\n", failures);
    return failures ? 1 : 0;
}
