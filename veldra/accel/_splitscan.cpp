// Accelerated decision tree split search: the best (feature, threshold) of one
// tree node, by the Gini impurity of class labels or by the variance of real
// targets.
//
// Each feature column is sorted with np.argsort and its sorted positions are
// scanned once (the scan and its candidate rule: splitscan/candidates.hpp).
//
// The scan reads the sort order, the feature values, the labels and the
// targets straight from memory whenever that reads exactly what indexing the
// objects from Python would read: X (and the regressor's y) a plain ndarray,
// the sort order a plain ndarray of 64-bit row numbers 0 to n - 1. There the
// scans of screen.hpp pass over the candidates that cannot beat the best so
// far. Any other input goes to the plain scan, which reads it here through
// Python-level item access. The scores compared are the same functions
// (scores.hpp), the same sequence of float64 operations, on either path.
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "candidates.hpp"
#include "frame.hpp"
#include "scores.hpp"
#include "screen.hpp"

namespace {

using namespace veldra::frame;
using namespace veldra::splitscan;

PyObject* no_split = nullptr;  // (None, None, None), shared by every "no split"

void prepare() {
    Ref none3 = checked(PyTuple_Pack(3, Py_None, Py_None, Py_None));
    Py_XSETREF(no_split, none3.release());
}

// The arguments of either search, checked in this order: min_samples_leaf
// (converted when binding), the view of X, the view of y, y's length.
template <class Y>
struct Node {
    double min_samples_leaf;
    PyObject* X_obj;
    PyObject* y_obj;
    View<const DTYPE_t, 2> X;
    View<const Y, 1> y;
    ITYPE_t n, m;
    Node(const Args& args, const Element& y_element, where_t w = where_t::current())
        : min_samples_leaf(args.int32(2)),
          X_obj(args.object(0)),
          y_obj(args.object(1)),
          X(X_obj, DTYPE, w),
          y(y_obj, y_element, w),
          n(X.shape(0)),
          m(X.shape(1)) {
        if (y.shape(0) < n)
            raise(PyExc_ValueError, w, "y has fewer entries than X has rows (%zd < %zd)",
                  y.shape(0), n);
    }
    // Feature j of X in memory.
    Strided<double> column(ITYPE_t j) const { return {X.bytes() + j * X.stride(1), X.stride(0)}; }
};

PyObject* result(const Best& best) {
    if (best.feat == -1) return Py_NewRef(no_split);
    Ref f = py_int(best.feat), t = py_float(best.thr), s = py_float(best.score);
    return tuple({f.get(), t.get(), s.get()}).release();
}

// ---------------------------------------------------------------- Python-level access

// X[row, j] as a float, `row` an element of the sort order.
double element(PyObject* X, PyObject* row, ITYPE_t j, where_t w = where_t::current()) {
    Ref col = py_int(j, w);
    Ref key = tuple({row, col.get()}, w);
    return to_double(get_item(X, key.get(), w).get(), w);
}

// X[order[i], j] and X[order[i + 1], j].
Pair values(PyObject* X, PyObject* order, ITYPE_t i, ITYPE_t j) {
    const double current_val = element(X, item(order, i).get(), j);
    const double next_val = element(X, item(order, i + 1).get(), j);
    return {current_val, next_val};
}

// np.argsort(X[:, j]): the function is looked up before the column is taken.
Ref sort_order(PyObject* X, ITYPE_t j, where_t w = where_t::current()) {
    Ref argsort = np_attr("argsort", w);
    Ref all = checked(PySlice_New(nullptr, nullptr, nullptr), w);
    Ref col = py_int(j, w);
    Ref key = tuple({all.get(), col.get()}, w);
    Ref column = get_item(X, key.get(), w);
    return call(argsort.get(), {column.get()}, {}, w);
}

// ---------------------------------------------------------------- sort order in memory

// A sort order in memory. `ok()` only for a plain ndarray of bare 64-bit
// signed integers holding at least n entries; the scans check that its rows
// are 0 to n - 1, and their fast paths that its view is apart from what they
// write. Anything else goes through Python-level item access.
class SortOrder {
public:
    SortOrder(PyObject* order, ITYPE_t n)
        : view_(plain_ndarray(order) ? View<const INT_t, 1>::probe(order, INT) : std::nullopt) {
        ok_ = view_ && view_->shape(0) >= n;
    }
    bool ok() const { return ok_; }
    const View<const INT_t, 1>& view() const { return *view_; }
    Strided<INT_t> rows() const { return {view_->bytes(), view_->stride(0)}; }

private:
    std::optional<View<const INT_t, 1>> view_;
    bool ok_ = false;
};

// ---------------------------------------------------------------- classification

// Class index of a label: its rank among the distinct labels. np.unique gives
// them ascending, so a binary search finds the rank; any other class array
// gets the dict of int(classes[c]) to c, built in order (a later duplicate
// overriding an earlier one), and a label it lacks raises KeyError.
class Classes {
public:
    explicit Classes(const View<const INT_t, 1>& classes) : n_(classes.shape(0)), values_(n_) {
        bool ascending = true;
        for (ITYPE_t c = 0; c < n_; ++c) {
            values_[c] = classes(c);
            if (c > 0 && !(values_[c - 1] < values_[c])) ascending = false;
        }
        if (ascending) return;
        dict_ = checked(PyDict_New());
        for (ITYPE_t c = 0; c < n_; ++c) {
            Ref key = py_int(values_[c]), value = py_int(c);
            checked_status(PyDict_SetItem(dict_.get(), key.get(), value.get()));
        }
    }
    ITYPE_t size() const { return n_; }
    ITYPE_t index(INT_t label, where_t w = where_t::current()) const {
        if (!dict_ && n_ > 0) {
            const INT_t* base = values_.data();
            for (ITYPE_t len = n_; len > 1; len -= len / 2)
                base = base[len / 2] < label ? base + len / 2 : base;
            const ITYPE_t c = (base - values_.data()) + (*base < label);
            if (c < n_ && values_[c] == label) return c;
        }
        Ref key = py_int(label, w);
        PyObject* value = dict_ ? PyDict_GetItemWithError(dict_.get(), key.get()) : nullptr;
        if (!value) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
            fail(w);
        }
        return PyLong_AsSsize_t(value);  // one of the indices entered above
    }

private:
    ITYPE_t n_;
    std::vector<INT_t> values_;
    Ref dict_;
};

// np.zeros(n_classes, dtype=np.float64), viewed for writing. The search reads
// and writes its first n_classes elements, so a shorter array is refused; so
// is one that shares memory with X or y, which are never written.
View<DTYPE_t, 1> class_counts(Ref& obj, ITYPE_t n_classes, Extent X, Extent y,
                              where_t w = where_t::current()) {
    obj = allocate("zeros", n_classes, "float64", w);
    View<DTYPE_t, 1> counts = result_view<DTYPE_t, 1>(obj.get(), DTYPE, w);
    if (counts.shape(0) < n_classes)
        raise(PyExc_ValueError, w, "np.zeros returned %zd elements for %zd classes",
              counts.shape(0), n_classes);
    if (overlaps(counts.extent(), X) || overlaps(counts.extent(), y))
        raise(PyExc_ValueError, w, "np.zeros returned an array that shares memory with X or y");
    return counts;
}

// counts[c] += 1.0 through Python-level item access.
void increment(PyObject* counts, ITYPE_t c, where_t w = where_t::current()) {
    Ref key = py_int(c, w), one = py_float(1.0, w);
    Ref old = get_item(counts, key.get(), w);
    Ref sum = checked(PyNumber_InPlaceAdd(old.get(), one.get()), w);
    checked_status(PyObject_SetItem(counts, key.get(), sum.get()), w);
}

// What a classifier scan reads and writes besides X and the sort order.
struct ClassSearch {
    const Node<INT_t>& node;
    const Classes& classes;
    const View<DTYPE_t, 1>& total_counts;
    const View<DTYPE_t, 1>& left_counts;
    double total_sum;
    const std::vector<INT_t>& labels;             // y[0:n] as the counting pass read it
    const std::vector<std::int32_t>& rows;        // and the class index of each of those rows,
    const std::vector<std::uint8_t>& small_rows;  // with at most four classes also as bytes
    const std::vector<double>& row_counts;        // the number of rows of each class
};

// Whether y[0:n] still holds the labels the counting pass read.
bool labels_unchanged(const ClassSearch& s) {
    const View<const INT_t, 1>& y = s.node.y;
    if (y.stride(0) == sizeof(INT_t))
        return std::memcmp(y.bytes(), s.labels.data(),
                           static_cast<size_t>(s.node.n) * sizeof(INT_t)) == 0;
    for (ITYPE_t r = 0; r < s.node.n; ++r)
        if (y(r) != s.labels[r]) return false;
    return true;
}

// The scan of feature j from memory, on a private copy of the left counts
// (their array shares memory with nothing the scan reads), stored back at
// the end. False, with nothing scanned, when the sort order holds a row
// outside X.
bool scan_classes_fast(const ClassSearch& s, const SortOrder& order, ITYPE_t j, const Positions& p,
                       ClassScratch& scratch, Best& best) {
    const ITYPE_t n_classes = s.classes.size();
    std::vector<double> counts(n_classes), total(n_classes);
    bool counted = true;  // left counts from 0, and the totals the rows' numbers per class
    for (ITYPE_t c = 0; c < n_classes; ++c) {
        counts[c] = s.left_counts(c);
        total[c] = s.total_counts(c);
        counted = counted && counts[c] == 0.0 && total[c] == s.row_counts[c];
    }
    const ClassNode node{s.node.n, s.total_sum, s.rows.data(), s.small_rows.data()};
    if (!scan_classes(node, order.rows(), s.node.column(j), j, p, counts, total, counted, scratch,
                      best))
        return false;
    for (ITYPE_t c = 0; c < n_classes; ++c) s.left_counts(c) = counts[c];
    return true;
}

// The scan of feature j through Python-level item access on the sort order
// and on X, one candidate at a time, exactly in the defining order.
void scan_classes_generic(const ClassSearch& s, PyObject* order, ITYPE_t j, const Positions& p,
                          Best& best) {
    const ITYPE_t n_classes = s.classes.size();
    auto left = [&](ITYPE_t c) { return s.left_counts(c); };
    auto total = [&](ITYPE_t c) { return s.total_counts(c); };
    auto add = [&](ITYPE_t i) {
        const ITYPE_t k = to_int64(item(order, i).get());
        if (k < 0 || k >= s.node.y.shape(0))
            raise(PyExc_IndexError, "row %zd in the sort order of feature %zd is out of range", k,
                  j);
        const ITYPE_t cls = s.classes.index(s.node.y(k));
        s.left_counts(cls) = s.left_counts(cls) + 1.0;
    };
    scan_plain(
        s.node.n, p, j, add, [&](ITYPE_t i) { return values(s.node.X_obj, order, i, j); },
        [&](double left_n) { return gini_score(n_classes, left, total, left_n, s.total_sum); },
        best);
}

PyObject* best_split_classifier(const Args& args) {
    const Node<INT_t> node(args, INT);
    const ITYPE_t n = node.n;

    Ref unique = np_attr("unique");
    Ref classes_obj = call(unique.get(), {node.y_obj});
    const Classes classes(result_view<const INT_t, 1>(classes_obj.get(), INT));
    const ITYPE_t n_classes = classes.size();

    Ref total_obj;
    View<DTYPE_t, 1> total_counts =
        class_counts(total_obj, n_classes, node.X.extent(), node.y.extent());
    const bool plain_total = plain_ndarray(total_obj.get());
    std::vector<INT_t> labels(static_cast<size_t>(n));
    std::vector<std::int32_t> rows(static_cast<size_t>(n));
    // In memory each count takes its rows' additions of 1.0 at once: from
    // 0.0 that is the number of rows, any other start adds them one by one.
    std::vector<ITYPE_t> tally(plain_total ? n_classes : 0);
    auto add_tally = [&] {
        for (ITYPE_t c = 0; c < static_cast<ITYPE_t>(tally.size()); ++c) {
            if (tally[c] == 0) continue;
            double count = total_counts(c);
            if (count == 0.0)
                count = static_cast<double>(tally[c]);
            else
                for (ITYPE_t t = 0; t < tally[c]; ++t) count = count + 1.0;
            total_counts(c) = count;
        }
    };
    try {
        for (ITYPE_t i = 0; i < n; ++i) {
            labels[i] = node.y(i);
            const ITYPE_t c = classes.index(labels[i]);
            rows[i] = static_cast<std::int32_t>(c);
            if (plain_total)
                ++tally[c];
            else
                increment(total_obj.get(), c);
        }
    } catch (const PyErrorSet&) {
        add_tally();
        throw;
    }
    add_tally();
    std::vector<std::uint8_t> small_rows(n_classes <= 4 ? n : 0);
    for (ITYPE_t i = 0; i < static_cast<ITYPE_t>(small_rows.size()); ++i)
        small_rows[i] = static_cast<std::uint8_t>(rows[i]);
    std::vector<double> row_counts(n_classes);
    for (ITYPE_t i = 0; i < n; ++i) row_counts[rows[i]] += 1.0;
    const double total_sum = static_cast<double>(n);
    const double base_gini = gini(n_classes, [&](ITYPE_t c) { return total_counts(c); }, total_sum);
    if (base_gini < 1e-15) return Py_NewRef(no_split);

    Ref left_obj;
    View<DTYPE_t, 1> left_counts =
        class_counts(left_obj, n_classes, node.X.extent(), node.y.extent());
    const bool plain_left = plain_ndarray(left_obj.get());
    // The fast scan writes the left counts (class_counts keeps them apart
    // from X and y); they must be apart from the totals too.
    const bool private_left = fast_path(left_counts, total_counts);
    const ClassSearch search{node,   classes, total_counts, left_counts, total_sum,
                             labels, rows,    small_rows,   row_counts};
    const Positions p(n, total_sum, node.min_samples_leaf);
    ClassScratch scratch(n_classes);
    Best best;
    for (ITYPE_t j = 0; j < node.m; ++j) {
        Ref order = sort_order(node.X_obj, j);
        if (plain_left) {
            for (ITYPE_t c = 0; c < left_counts.shape(0); ++c) left_counts(c) = 0.0;
        } else {
            Ref all = checked(PySlice_New(nullptr, nullptr, nullptr));
            Ref zero = py_float(0.0);
            checked_status(PyObject_SetItem(left_obj.get(), all.get(), zero.get()));
        }
        if (n < 2) continue;
        // The left counts, copied for the scan and stored back, are its result.
        const SortOrder fast(order.get(), n);
        if (!(plain_ndarray(node.X_obj) && fast.ok() && private_left &&
              fast_path(left_counts, fast.view()) && n_classes <= INT32_MAX &&
              labels_unchanged(search) && scan_classes_fast(search, fast, j, p, scratch, best)))
            scan_classes_generic(search, order.get(), j, p, best);
    }
    return result(best);
}

// ---------------------------------------------------------------- regression

// Python-level item access on the sort order, y and X; three reads of y per
// position (one for the sum, two for the square).
void scan_targets_generic(const Node<DTYPE_t>& node, const Targets& totals, PyObject* order,
                          ITYPE_t j, const Positions& p, Best& best) {
    double left_sum_y = 0.0, left_sum_y2 = 0.0;
    auto add = [&](ITYPE_t i) {
        Ref k = item(order, i);
        left_sum_y = left_sum_y + to_double(get_item(node.y_obj, k.get()).get());
        const double a = to_double(get_item(node.y_obj, k.get()).get());
        const double b = to_double(get_item(node.y_obj, k.get()).get());
        left_sum_y2 = left_sum_y2 + a * b;
    };
    scan_plain(
        node.n, p, j, add, [&](ITYPE_t i) { return values(node.X_obj, order, i, j); },
        [&](double left_n) { return variance_score(totals, left_sum_y, left_sum_y2, left_n); },
        best);
}

PyObject* best_split_regressor(const Args& args) {
    const Node<DTYPE_t> node(args, DTYPE);
    const ITYPE_t n = node.n;

    double total_sum_y = 0.0, total_sum_y2 = 0.0;
    for (ITYPE_t i = 0; i < n; ++i) {
        const double v = node.y(i);
        total_sum_y = total_sum_y + v;
        total_sum_y2 = total_sum_y2 + v * v;
    }
    const double total_n = static_cast<double>(n);
    const double base_var = variance(total_sum_y, total_sum_y2, total_n);
    if (base_var < 1e-15) return Py_NewRef(no_split);

    const Targets totals{total_n, total_sum_y, total_sum_y2};
    const Positions p(n, total_n, node.min_samples_leaf);
    const Strided<double> y{node.y.bytes(), node.y.stride(0)};
    std::vector<double> sorted_y(static_cast<size_t>(n));
    Best best;
    for (ITYPE_t j = 0; j < node.m; ++j) {
        Ref order = sort_order(node.X_obj, j);
        if (n < 2) continue;
        const SortOrder fast(order.get(), n);
        // The scan writes no array: any layout of its views will do.
        if (plain_ndarray(node.X_obj) && plain_ndarray(node.y_obj) && fast.ok() &&
            rows_in_range(fast.rows(), n))
            scan_targets(totals, n, fast.rows(), node.column(j), y, j, p, sorted_y.data(), best);
        else
            scan_targets_generic(node, totals, order.get(), j, p, best);
    }
    return result(best);
}

// ---------------------------------------------------------------- module

constexpr Param params[] = {
    {.name = "X", .kind = Param::Array},
    {.name = "y", .kind = Param::Array},
    {.name = "min_samples_leaf", .kind = Param::Int32},
};

const Function functions[] = {
    {"_best_split_classifier", params, best_split_classifier, __LINE__,
     "Find best (feature, threshold) for a classification node.\n"
     "\n"
     "    Returns (best_feat, best_thr, best_score) or (None, None, None).\n"
     "    Uses pre-sorted feature columns and cumulative counts for O(n*m) total.\n"
     "    "},
    {"_best_split_regressor", params, best_split_regressor, __LINE__,
     "Find best (feature, threshold) for a regression node (MSE)."},
};

const ModuleSpec module_spec = {
    "_splitscan",
    "veldra.accel._splitscan",
    "Accelerated decision tree split search.",
    "veldra/accel/_splitscan.cpp",
    ModuleSpec::NumpyApi::BeforeTypes,
    functions,
    prepare,
};

}  // namespace

PyMODINIT_FUNC PyInit__splitscan(void) { return module_init(module_spec); }
