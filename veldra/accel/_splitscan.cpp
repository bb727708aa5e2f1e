// Accelerated decision tree split search: the best (feature, threshold) of one
// tree node, by the Gini impurity of class labels or by the variance of real
// targets.
//
// Each feature column is sorted with np.argsort and its sorted positions are
// scanned once, moving one sample at a time to the left side; a position
// between two distinct values whose sides are both large enough is a
// candidate, scored by the size-weighted impurity of the two sides.
//
// The scan reads the sort order, the feature values, the labels and the
// targets straight from memory whenever that reads exactly what indexing the
// objects from Python would read: X (and the regressor's y) a plain ndarray,
// the sort order a plain ndarray of 64-bit row numbers 0 to n - 1. There a
// cheap screen passes over the candidates that cannot beat the best so far
// (see Screening). Any other input is scanned through Python-level item
// access. Every score compared is the same sequence of float64 operations on
// either path.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "frame.hpp"

namespace {

using namespace veldra::frame;

PyObject* no_split = nullptr;          // (None, None, None), shared by every "no split"
PyTypeObject* ndarray_type = nullptr;  // numpy.ndarray: the type the fast scans accept

void prepare() {
    Ref none3 = checked(PyTuple_Pack(3, Py_None, Py_None, Py_None));
    Ref numpy = checked(PyImport_ImportModule("numpy"));
    Ref ndarray = checked(PyObject_GetAttrString(numpy.get(), "ndarray"));
    Py_XSETREF(no_split, none3.release());
    Py_XSETREF(ndarray_type, reinterpret_cast<PyTypeObject*>(ndarray.release()));
}

bool plain_ndarray(PyObject* obj) { return Py_TYPE(obj) == ndarray_type; }

struct Best {
    ITYPE_t feat = -1;
    DTYPE_t thr = 0.0;
    DTYPE_t score = 1e308;
    // Strictly lower scores only: the first candidate reaching a score stays,
    // and a NaN score never wins.
    void offer(DTYPE_t score_, ITYPE_t j, double current_val, double next_val) {
        if (score_ < score) {
            thr = (current_val + next_val) * 0.5;
            feat = j;
            score = score_;
        }
    }
    PyObject* result() const {
        if (feat == -1) return Py_NewRef(no_split);
        Ref f = py_int(feat), t = py_float(thr), s = py_float(score);
        return tuple({f.get(), t.get(), s.get()}).release();
    }
};

void check_length(Py_ssize_t y_len, ITYPE_t n, where_t w = where_t::current()) {
    if (y_len < n)
        raise(PyExc_ValueError, w, "y has fewer entries than X has rows (%zd < %zd)", y_len, n);
}

// ---------------------------------------------------------------- Python-level access

Ref item(PyObject* obj, ITYPE_t i, where_t w = where_t::current()) {
    Ref key = py_int(i, w);
    return checked(PyObject_GetItem(obj, key.get()), w);
}

double as_double(const Ref& value, where_t w = where_t::current()) {
    const double v = PyFloat_AsDouble(value.get());
    if (v == -1.0 && PyErr_Occurred()) fail(w);
    return v;
}

// X[row, j] as a float, `row` an element of the sort order.
double element(PyObject* X, PyObject* row, ITYPE_t j, where_t w = where_t::current()) {
    Ref col = py_int(j, w);
    Ref key = tuple({row, col.get()}, w);
    return as_double(checked(PyObject_GetItem(X, key.get()), w), w);
}

// np.argsort(X[:, j]): the function is looked up before the column is taken.
Ref sort_order(PyObject* X, ITYPE_t j, where_t w = where_t::current()) {
    Ref argsort = np_attr("argsort", w);
    Ref all = checked(PySlice_New(nullptr, nullptr, nullptr), w);
    Ref col = py_int(j, w);
    Ref key = tuple({all.get(), col.get()}, w);
    Ref column = checked(PyObject_GetItem(X, key.get()), w);
    return call(argsort.get(), {column.get()}, {}, w);
}

// ---------------------------------------------------------------- sort order in memory

// The rows of a sort order, read from its memory. `ok()` only for a plain
// ndarray of 64-bit signed integers holding at least n entries, each a row
// number 0 to n - 1, whose memory does not meet `avoid` (an array the scan
// writes); anything else goes through Python-level item access.
class SortOrder {
public:
    SortOrder(PyObject* order, ITYPE_t n, Extent avoid = {}) {
        if (!plain_ndarray(order)) return;
        if (PyObject_GetBuffer(order, &buf_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
            PyErr_Clear();  // e.g. a dtype without a buffer format: read from Python
            return;
        }
        held_ = true;
        if (buf_.ndim != 1 || buf_.itemsize != 8 || !int64_format(buf_.format) || buf_.shape[0] < n)
            return;
        // Entries are read as 64-bit integers: they must be aligned.
        const auto at = reinterpret_cast<std::uintptr_t>(buf_.buf);
        if ((at | static_cast<std::uintptr_t>(buf_.strides[0])) % alignof(INT_t) != 0) return;
        const char* lo = static_cast<const char*>(buf_.buf);
        const Extent mine = n == 0 ? Extent{lo, lo}
                                   : Extent{std::min(lo, lo + (n - 1) * buf_.strides[0]),
                                            std::max(lo, lo + (n - 1) * buf_.strides[0]) + 8};
        if (overlaps(mine, avoid)) return;
        ok_ = rows_in_range(static_cast<const char*>(buf_.buf), buf_.strides[0], n);
    }
    SortOrder(const SortOrder&) = delete;
    SortOrder& operator=(const SortOrder&) = delete;
    ~SortOrder() {
        if (held_) PyBuffer_Release(&buf_);
    }
    bool ok() const { return ok_; }
    ITYPE_t operator[](ITYPE_t i) const {
        return *reinterpret_cast<const INT_t*>(static_cast<const char*>(buf_.buf) +
                                               i * buf_.strides[0]);
    }

private:
    static bool rows_in_range(const char* p, Py_ssize_t stride, ITYPE_t n) {
        bool out = false;
        if (stride == sizeof(INT_t)) {
            const INT_t* v = reinterpret_cast<const INT_t*>(p);
            for (ITYPE_t i = 0; i < n; ++i)
                out |= static_cast<std::uint64_t>(v[i]) >= static_cast<std::uint64_t>(n);
        } else {
            for (ITYPE_t i = 0; i < n; ++i)
                out |=
                    static_cast<std::uint64_t>(*reinterpret_cast<const INT_t*>(p + i * stride)) >=
                    static_cast<std::uint64_t>(n);
        }
        return !out;
    }
    static bool int64_format(const char* f) {
        if (!f) return false;
        bool native = true;
        if (*f == '@' || *f == '^')
            ++f;
        else if (*f == '=' || *f == '<')
            native = false, ++f;
        return (f[0] == 'q' || (f[0] == 'l' && native)) && f[1] == '\0';
    }
    Py_buffer buf_{};
    bool held_ = false;
    bool ok_ = false;
};

// The scans get code for the wider vector units too.
#define CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

// Positions screened together, one per lane. Four: wider vectors were slower
// on the machines measured.
constexpr ITYPE_t LANES = 4;
typedef double vd __attribute__((vector_size(LANES * 8)));
typedef std::int64_t vl __attribute__((vector_size(LANES * 8)));
typedef std::int32_t vi __attribute__((vector_size(LANES * 4)));

// What the screens take for every sorted position i (0 to n - 2), where the
// running count left_n is i + 1 and right_n = total - left_n: the reciprocals
// 1 / left_n and 1 / right_n; and the positions admitted.
struct Positions {
    std::vector<double> inv_left, inv_right;
    double inv_total;
    ITYPE_t lo, hi;  // the positions where both sides hold min_samples_leaf samples
    Positions(ITYPE_t n, double total, double min_samples_leaf) : lo(n), hi(-1) {
        const size_t count =
            static_cast<size_t>(std::max<ITYPE_t>(n - 1, 0) + LANES);  // whole blocks
        inv_left.resize(count), inv_right.resize(count);
        inv_total = 1.0 / total;
        fill(n, total);
        for (ITYPE_t i = 0; i + 1 < n; ++i) {
            const double left_n = static_cast<double>(i + 1), right_n = total - left_n;
            if (!(left_n < min_samples_leaf) && !(right_n < min_samples_leaf)) {
                lo = std::min(lo, i);
                hi = i;
            }
        }
    }
    // left_n is i + 1 exactly (a running sum of 1.0 from 0.0).
    CLONES void fill(ITYPE_t n, double total) {
        for (ITYPE_t i = 0; i + 1 < n; ++i) {
            const double left_n = static_cast<double>(i + 1), right_n = total - left_n;
            inv_left[i] = 1.0 / left_n;
            inv_right[i] = 1.0 / right_n;
        }
    }
    bool admitted(ITYPE_t i) const { return i >= lo && i <= hi; }
    // The same for the block of positions i0 + lane.
    vl admitted(ITYPE_t i0, vl lane) const {
        if (i0 >= lo && i0 + LANES - 1 <= hi) return ~vl{};
        const vl at = lane + i0;
        return (at >= lo) & (at <= hi);
    }
};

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

template <class V, class T>
V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline bool any(vl mask) {
    std::int64_t r = 0;
    for (int l = 0; l < LANES; ++l) r |= mask[l];
    return r != 0;
}

// The regressor's targets or the classifier's class indices in sorted
// order, for one feature at a time; class -1 (no class) past position n - 2.
struct Sorted {
    std::vector<double> y;
    std::vector<std::int32_t> cls;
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
    Ref zeros = np_attr("zeros", w);
    Ref size = py_int(n_classes, w);
    Ref float64 = np_attr("float64", w);
    obj = call(zeros.get(), {size.get()}, {{"dtype", float64.get()}}, w);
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
    Ref old = checked(PyObject_GetItem(counts, key.get()), w);
    Ref sum = checked(PyNumber_InPlaceAdd(old.get(), one.get()), w);
    checked_status(PyObject_SetItem(counts, key.get(), sum.get()), w);
}

// A count the screen can take: an integer of at most 2^52 in magnitude, so
// that no quotient, square or sum of the screen overflows or underflows.
bool screenable(double count) {
    return std::fabs(count) <= 0x1p52 && count == static_cast<double>(static_cast<INT_t>(count));
}

struct ClassNode {
    const View<const DTYPE_t, 2>& X;
    const View<const INT_t, 1>& y;
    const Classes& classes;
    const View<DTYPE_t, 1>& total_counts;
    View<DTYPE_t, 1>& left_counts;
    ITYPE_t n;
    double total_sum, min_samples_leaf;
    const std::vector<INT_t>& labels;       // y[0:n] as the counting pass read it
    const std::vector<std::int32_t>& rows;  // and the class index of each of those rows
};

// The exact score of a candidate from the counts left of it.
double gini_score(const double* left, const std::vector<double>& total, double left_n,
                  double total_sum) {
    const double right_n = total_sum - left_n;
    const size_t n_classes = total.size();
    double left_gini = 1.0;
    for (size_t c = 0; c < n_classes; ++c) {
        const double q = left[c] / left_n;
        left_gini = left_gini - q * q;
    }
    double right_gini = 1.0;
    for (size_t c = 0; c < n_classes; ++c) {
        const double q = (total[c] - left[c]) / right_n;
        right_gini = right_gini - q * q;
    }
    return (left_n / total_sum) * left_gini + (right_n / total_sum) * right_gini;
}

// Bound factor of the Gini screen. Per side, the squared shares are each
// within 8.1 u q^2 of the exact path's, and the two ways of summing them
// (here in any order, there one class at a time) add at most 4.1 u and 1.1 u
// per class times (1 + S), S the sum of the squares; weighting and adding
// the two sides adds 4.1 u times the weighted (1 + S), taking the weights as
// products with 1 / total another 2.1 u. Twice the total, K classes, is below
// 2 u (20 + 3 K) times wl (1 + S_left) + wr (1 + S_right).
double gini_bound_factor(ITYPE_t n_classes) {
    return 2.0 * unit_roundoff * (20.0 + 3.0 * static_cast<double>(n_classes));
}

// The scan of feature j from memory. The left counts are kept in a private
// copy (their array shares memory with nothing the scan reads) and stored
// back at the end.
CLONES void scan_classes(const ClassNode& node, const SortOrder& order, ITYPE_t j,
                         const Positions& p, Sorted& sorted, Best& best) {
    const ITYPE_t n = node.n, n_classes = node.classes.size();
    const char* column = node.X.bytes() + j * node.X.stride(1);
    const Py_ssize_t row_stride = node.X.stride(0);
    auto x = [&](ITYPE_t i) {
        return *reinterpret_cast<const double*>(column + order[i] * row_stride);
    };
    std::int32_t* cls = sorted.cls.data();
    for (ITYPE_t i = 0; i + 1 < n; ++i) cls[i] = node.rows[order[i]];
    std::vector<double> counts(n_classes), total(n_classes);
    bool screen = true;
    for (ITYPE_t c = 0; c < n_classes; ++c) {
        counts[c] = node.left_counts(c);
        total[c] = node.total_counts(c);
        screen = screen && screenable(counts[c]) && screenable(total[c]);
    }
    const double k = gini_bound_factor(n_classes);
    // The left counts are integers here (exact, like the float64 sums of 1.0
    // they stand for): per class, the count at each lane is the count before
    // the block plus a prefix sum of the lanes' matches. For up to four
    // classes their number is fixed when compiling, so that the counts stay
    // in registers.
    auto screen_blocks = [&](auto fixed) __attribute__((always_inline)) {
        constexpr int K = decltype(fixed)::value;  // 0: n_classes, known at run time
        const ITYPE_t classes = K ? K : n_classes;
        INT_t carry_k[K ? K : 1];
        double block_k[(K ? K : 1) * LANES];
        std::vector<INT_t> carry_n(K ? 0 : classes);
        std::vector<double> block_n(K ? 0 : classes * LANES);
        INT_t* carry = K ? carry_k : carry_n.data();
        double* block = K ? block_k : block_n.data();
        std::vector<double> exact(classes);
        for (ITYPE_t c = 0; c < classes; ++c) carry[c] = static_cast<INT_t>(counts[c]);
        static_assert(LANES == 4, "the prefix sums below shift four lanes");
        const vl lane = {0, 1, 2, 3}, none = {};
        for (ITYPE_t i0 = 0; i0 + 1 < n; i0 += LANES) {
            const vl cls4 = __builtin_convertvector(load<vi>(cls + i0), vl);
            const vd il = load<vd>(&p.inv_left[i0]), ir = load<vd>(&p.inv_right[i0]);
            vd left_sq = {}, right_sq = {};
            for (ITYPE_t c = 0; c < classes; ++c) {
                vl run = none - (cls4 == c);
                run += __builtin_shufflevector(none, run, 0, 4, 5, 6);
                run += __builtin_shufflevector(none, run, 0, 1, 4, 5);
                run += carry[c];
                carry[c] = run[LANES - 1];
                const vd left = __builtin_convertvector(run, vd);
                std::memcpy(&block[c * LANES], &left, sizeof left);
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
            for (ITYPE_t l = 0; l < LANES; ++l) {
                if (!open[l]) continue;
                const ITYPE_t i = i0 + l;
                const double current_val = x(i), next_val = x(i + 1);
                if (current_val == next_val) continue;
                for (ITYPE_t c = 0; c < classes; ++c) exact[c] = block[c * LANES + l];
                best.offer(
                    gini_score(exact.data(), total, static_cast<double>(i + 1), node.total_sum), j,
                    current_val, next_val);
            }
        }
        for (ITYPE_t c = 0; c < classes; ++c) counts[c] = static_cast<double>(carry[c]);
    };
    if (screen && n_classes == 2) {
        screen_blocks(std::integral_constant<int, 2>{});
    } else if (screen && n_classes == 3) {
        screen_blocks(std::integral_constant<int, 3>{});
    } else if (screen && n_classes == 4) {
        screen_blocks(std::integral_constant<int, 4>{});
    } else if (screen) {
        screen_blocks(std::integral_constant<int, 0>{});
    } else {
        // Counts the screen cannot take: every candidate scored exactly.
        for (ITYPE_t i = 0; i + 1 < n; ++i) {
            counts[cls[i]] += 1.0;
            if (!p.admitted(i)) continue;
            const double current_val = x(i), next_val = x(i + 1);
            if (current_val == next_val) continue;
            best.offer(gini_score(counts.data(), total, static_cast<double>(i + 1), node.total_sum),
                       j, current_val, next_val);
        }
    }
    for (ITYPE_t c = 0; c < n_classes; ++c) node.left_counts(c) = counts[c];
}

// The scan of feature j through Python-level item access on the sort order
// and on X, one candidate at a time, exactly in the defining order.
void scan_classes_generic(const ClassNode& node, PyObject* X, PyObject* order, ITYPE_t j,
                          Best& best) {
    const ITYPE_t n_classes = node.classes.size();
    double left_n = 0.0;
    for (ITYPE_t i = 0; i + 1 < node.n; ++i) {
        const ITYPE_t k = to_int64(item(order, i).get());
        if (k < 0 || k >= node.y.shape(0))
            raise(PyExc_IndexError, "row %zd in the sort order of feature %zd is out of range", k,
                  j);
        const ITYPE_t cls = node.classes.index(node.y(k));
        node.left_counts(cls) = node.left_counts(cls) + 1.0;
        left_n = left_n + 1.0;
        const double current_val = element(X, item(order, i).get(), j);
        const double next_val = element(X, item(order, i + 1).get(), j);
        if (current_val == next_val) continue;
        const double right_n = node.total_sum - left_n;
        if (left_n < node.min_samples_leaf || right_n < node.min_samples_leaf) continue;
        double left_gini = 1.0;
        for (ITYPE_t c = 0; c < n_classes; ++c) {
            const double q = node.left_counts(c) / left_n;
            left_gini = left_gini - q * q;
        }
        double right_gini = 1.0;
        for (ITYPE_t c = 0; c < n_classes; ++c) {
            const double q = (node.total_counts(c) - node.left_counts(c)) / right_n;
            right_gini = right_gini - q * q;
        }
        const double score =
            (left_n / node.total_sum) * left_gini + (right_n / node.total_sum) * right_gini;
        best.offer(score, j, current_val, next_val);
    }
}

// Whether y[0:n] still holds the labels the counting pass read.
bool labels_unchanged(const ClassNode& node) {
    if (node.y.stride(0) == sizeof(INT_t))
        return std::memcmp(node.y.bytes(), node.labels.data(),
                           static_cast<size_t>(node.n) * sizeof(INT_t)) == 0;
    for (ITYPE_t r = 0; r < node.n; ++r)
        if (node.y(r) != node.labels[r]) return false;
    return true;
}

PyObject* best_split_classifier(const Args& args) {
    const double min_samples_leaf = args.int32(2);
    PyObject* X_obj = args.object(0);
    PyObject* y_obj = args.object(1);
    View<const DTYPE_t, 2> X(X_obj, DTYPE);
    View<const INT_t, 1> y(y_obj, INT);
    const ITYPE_t n = X.shape(0), m = X.shape(1);
    check_length(y.shape(0), n);

    Ref unique = np_attr("unique");
    Ref classes_obj = call(unique.get(), {y_obj});
    const Classes classes(result_view<const INT_t, 1>(classes_obj.get(), INT));
    const ITYPE_t n_classes = classes.size();

    Ref total_obj;
    View<DTYPE_t, 1> total_counts = class_counts(total_obj, n_classes, X.extent(), y.extent());
    const bool plain_total = plain_ndarray(total_obj.get());
    std::vector<INT_t> labels(static_cast<size_t>(n));
    std::vector<std::int32_t> rows(static_cast<size_t>(n));
    for (ITYPE_t i = 0; i < n; ++i) {
        labels[i] = y(i);
        const ITYPE_t c = classes.index(labels[i]);
        rows[i] = static_cast<std::int32_t>(c);
        if (plain_total)
            total_counts(c) = total_counts(c) + 1.0;
        else
            increment(total_obj.get(), c);
    }
    const double total_sum = static_cast<double>(n);
    double base_gini = 1.0;
    for (ITYPE_t c = 0; c < n_classes; ++c) {
        const double q = total_counts(c) / total_sum;
        base_gini = base_gini - q * q;
    }
    if (base_gini < 1e-15) return Py_NewRef(no_split);

    Ref left_obj;
    View<DTYPE_t, 1> left_counts = class_counts(left_obj, n_classes, X.extent(), y.extent());
    const bool plain_left = plain_ndarray(left_obj.get());
    // A private copy of the left counts needs elements of their own, apart
    // from the totals that the scores read.
    const bool private_left = (n_classes <= 1 || std::abs(left_counts.stride(0)) >= 8) &&
                              !overlaps(left_counts.extent(), total_counts.extent());
    const ClassNode node{X, y,         classes,          total_counts, left_counts,
                         n, total_sum, min_samples_leaf, labels,       rows};
    const Positions p(n, total_sum, min_samples_leaf);
    Sorted sorted;
    sorted.cls.resize(static_cast<size_t>(n + LANES), -1);
    Best best;
    for (ITYPE_t j = 0; j < m; ++j) {
        Ref order = sort_order(X_obj, j);
        if (plain_left) {
            for (ITYPE_t c = 0; c < left_counts.shape(0); ++c) left_counts(c) = 0.0;
        } else {
            Ref all = checked(PySlice_New(nullptr, nullptr, nullptr));
            Ref zero = py_float(0.0);
            checked_status(PyObject_SetItem(left_obj.get(), all.get(), zero.get()));
        }
        if (n < 2) continue;
        const SortOrder fast(order.get(), n, left_counts.extent());
        if (plain_ndarray(X_obj) && X.aligned() && fast.ok() && private_left &&
            n_classes <= INT32_MAX && labels_unchanged(node))
            scan_classes(node, fast, j, p, sorted, best);
        else
            scan_classes_generic(node, X_obj, order.get(), j, best);
    }
    return best.result();
}

// ---------------------------------------------------------------- regression

struct TargetNode {
    ITYPE_t n;
    double total_n, total_sum_y, total_sum_y2, min_samples_leaf;
};

// The exact score of a candidate: variance of each side from its raw sums,
// weighted.
double variance_score(const TargetNode& node, double left_sum_y, double left_sum_y2,
                      double left_n) {
    const double right_n = node.total_n - left_n;
    const double right_sum_y = node.total_sum_y - left_sum_y;
    const double right_sum_y2 = node.total_sum_y2 - left_sum_y2;
    const double left_var = left_sum_y2 / left_n - (left_sum_y / left_n) * (left_sum_y / left_n);
    const double right_var =
        right_sum_y2 / right_n - (right_sum_y / right_n) * (right_sum_y / right_n);
    return (left_n / node.total_n) * left_var + (right_n / node.total_n) * right_var;
}

// Bound of the variance screen. Per side, with M = |mean of squares| +
// mean^2, the screened variance lies within 11 u M of the exact one, and
// weighting and adding the sides adds 4.1 u times the weighted M, taking the
// weights as products with 1 / total_n another 2.1 u: twice that is below
// 2 u 17.2 (wl M_left + wr M_right); 2^-1020 covers underflow.
CLONES void scan_targets(const TargetNode& node, const View<const DTYPE_t, 2>& X,
                         const View<const DTYPE_t, 1>& y, const SortOrder& order, ITYPE_t j,
                         const Positions& p, Sorted& sorted, Best& best) {
    const ITYPE_t n = node.n;
    const char* column = X.bytes() + j * X.stride(1);
    const Py_ssize_t row_stride = X.stride(0);
    auto x = [&](ITYPE_t i) {
        return *reinterpret_cast<const double*>(column + order[i] * row_stride);
    };
    double* ys = sorted.y.data();
    for (ITYPE_t i = 0; i < n; ++i) ys[i] = y(order[i]);
    const double k = 2.0 * unit_roundoff * 17.2;
    double left_sum_y = 0.0, left_sum_y2 = 0.0;
    for (ITYPE_t i = 0; i + 1 < n; ++i) {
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
        const double current_val = x(i), next_val = x(i + 1);
        if (current_val == next_val) continue;
        best.offer(variance_score(node, left_sum_y, left_sum_y2, static_cast<double>(i + 1)), j,
                   current_val, next_val);
    }
}

// Python-level item access on the sort order, y and X; three reads of y per
// position (one for the sum, two for the square).
void scan_targets_generic(const TargetNode& node, PyObject* X, PyObject* y, PyObject* order,
                          ITYPE_t j, Best& best) {
    double left_sum_y = 0.0, left_sum_y2 = 0.0, left_n = 0.0;
    for (ITYPE_t i = 0; i + 1 < node.n; ++i) {
        Ref k = item(order, i);
        left_sum_y = left_sum_y + as_double(checked(PyObject_GetItem(y, k.get())));
        const double a = as_double(checked(PyObject_GetItem(y, k.get())));
        const double b = as_double(checked(PyObject_GetItem(y, k.get())));
        left_sum_y2 = left_sum_y2 + a * b;
        left_n = left_n + 1.0;
        const double current_val = element(X, item(order, i).get(), j);
        const double next_val = element(X, item(order, i + 1).get(), j);
        if (current_val == next_val) continue;
        const double right_n = node.total_n - left_n;
        if (left_n < node.min_samples_leaf || right_n < node.min_samples_leaf) continue;
        best.offer(variance_score(node, left_sum_y, left_sum_y2, left_n), j, current_val, next_val);
    }
}

PyObject* best_split_regressor(const Args& args) {
    const double min_samples_leaf = args.int32(2);
    PyObject* X_obj = args.object(0);
    PyObject* y_obj = args.object(1);
    View<const DTYPE_t, 2> X(X_obj, DTYPE);
    View<const DTYPE_t, 1> y(y_obj, DTYPE);
    const ITYPE_t n = X.shape(0), m = X.shape(1);
    check_length(y.shape(0), n);

    double total_sum_y = 0.0, total_sum_y2 = 0.0;
    for (ITYPE_t i = 0; i < n; ++i) {
        const double v = y(i);
        total_sum_y = total_sum_y + v;
        total_sum_y2 = total_sum_y2 + v * v;
    }
    const double total_n = static_cast<double>(n);
    const double base_var =
        total_sum_y2 / total_n - (total_sum_y / total_n) * (total_sum_y / total_n);
    if (base_var < 1e-15) return Py_NewRef(no_split);

    const TargetNode node{n, total_n, total_sum_y, total_sum_y2, min_samples_leaf};
    const Positions p(n, total_n, min_samples_leaf);
    Sorted sorted;
    sorted.y.resize(static_cast<size_t>(n));
    Best best;
    for (ITYPE_t j = 0; j < m; ++j) {
        Ref order = sort_order(X_obj, j);
        if (n < 2) continue;
        const SortOrder fast(order.get(), n);
        if (plain_ndarray(X_obj) && plain_ndarray(y_obj) && X.aligned() && fast.ok())
            scan_targets(node, X, y, fast, j, p, sorted, best);
        else
            scan_targets_generic(node, X_obj, y_obj, order.get(), j, best);
    }
    return best.result();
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
