// veldra.accel._knnindex: the k-d tree index of kdtree/ as the Python class
// KnnIndex(X) with query(Q, k) -> (int32 indices, float64 squared distances).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "kdtree.hpp"

namespace py = pybind11;

namespace {

// Any array NumPy can convert, as a C-contiguous float64 array (no copy when
// it already is one).
using points_t = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Sizes, and products of sizes, must stay below this: the core indexes with
// 32-bit flat positions.
constexpr py::ssize_t size_limit = py::ssize_t{1} << 31;

// The core reads the points as doubles in place: data that are not aligned
// (a buffer taken at an odd offset, a field of a packed record) are copied
// into a new array first. Aligned data are used as they are.
points_t aligned(points_t a) {
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0) return a;
    points_t copy(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    std::memcpy(copy.mutable_data(), a.data(), static_cast<size_t>(a.nbytes()));
    return copy;
}

// The point set of an index, as the index keeps it: converted (X arrives
// converted), checked, aligned.  Every refusal of a point set is here, for the
// constructor and for the package's own callers (_check_points).
points_t check_points(points_t X) {
    if (X.ndim() != 2) throw py::value_error("X must be a two-dimensional array");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    if (n >= size_limit || d >= size_limit || n * d >= size_limit)
        throw py::value_error("X is too large: n, d and n * d must stay below 2**31");
    if (d == 0 && n >= 2)
        throw py::value_error("X must have at least one column to index two or more points");
    X = aligned(std::move(X));
    const double* data = X.data();
    for (py::ssize_t i = 0; i < n * d; ++i)
        if (std::isnan(data[i])) throw py::value_error("X must not contain NaN");
    return X;
}

class KnnIndex {
public:
    explicit KnnIndex(points_t X)
        : points_(check_points(std::move(X))),
          data_(points_.data()),
          n_(static_cast<int32_t>(points_.shape(0))),
          d_(static_cast<int32_t>(points_.shape(1))) {
        std::vector<int32_t> idxs(static_cast<size_t>(n_));
        for (int32_t i = 0; i < n_; ++i) idxs[static_cast<size_t>(i)] = i;
        root_.reset(kdtree::build(data_, idxs.data(), n_, d_, 0));
    }

    std::pair<py::array_t<int32_t>, py::array_t<double>> query(points_t Q, int32_t k) const {
        if (Q.ndim() != 2) throw py::value_error("Q must be a two-dimensional array");
        if (Q.shape(1) != d_)
            throw py::value_error("Q must have " + std::to_string(d_) +
                                  " columns, as many as the indexed points");
        const py::ssize_t nq = Q.shape(0);
        const int32_t kk = std::min(k, n_);
        if (nq >= size_limit || nq * d_ >= size_limit || (kk > 0 && nq * kk >= size_limit))
            throw py::value_error(
                "Q is too large: its rows, rows * d and rows * k must stay below 2**31");
        Q = aligned(std::move(Q));
        // A negative k reaches NumPy, which refuses the negative dimension.
        py::array_t<int32_t> idx_arr({nq, py::ssize_t{kk}});
        py::array_t<double> dst_arr({nq, py::ssize_t{kk}});
        kdtree::knn_rows(root_.get(), Q.data(), static_cast<int32_t>(nq), data_, d_, kk,
                         idx_arr.mutable_data(), dst_arr.mutable_data());
        return {std::move(idx_arr), std::move(dst_arr)};
    }

private:
    // Declared before the tree, so that the tree goes first and the points
    // it indexes are let go afterwards.
    points_t points_;
    const double* data_;
    int32_t n_, d_;
    kdtree::Tree root_;
};

// The `self` of a method: an index whose constructor ran. `__new__` alone
// (as copyreg.__newobj__ calls it, or for a subclass whose __init__ skips the
// base's) makes an object without one, and the binding library would hand the
// method uninitialised storage; such an object is refused before any of it is
// read.
struct Self {
    const KnnIndex* index;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<Self> {
    static constexpr auto name = const_name<KnnIndex>();
    bool load(handle src, bool) {
        if (!isinstance<KnnIndex>(src)) return false;
        value_and_holder vh = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder();
        if (!vh.holder_constructed())
            throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                             " object is not initialised: KnnIndex.__init__() was never called");
        value.index = vh.value_ptr<KnnIndex>();
        return true;
    }
    template <typename>
    using cast_op_type = Self&;
    operator Self&() { return value; }
    Self value{};
};
}  // namespace pybind11::detail

PYBIND11_MODULE(_knnindex, m) {
    // The class declares its own __new__ (the inherited one, unchanged), so
    // that pickling by protocol 0 or 1 stops at the class with the
    // interpreter's "cannot pickle" TypeError instead of instantiating the
    // bare base object, which the binding library answers by aborting.
    py::class_<KnnIndex>(m, "KnnIndex", py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                             heap_type->ht_type.tp_new = heap_type->ht_type.tp_base->tp_new;
                         }))
        .def(py::init<points_t>())
        .def("query",
             [](Self self, points_t Q, int32_t k) { return self.index->query(std::move(Q), k); });
    m.def("_check_points", &check_points);
    // No run-time dispatch: the module runs the level it was compiled for, the
    // baseline unless the compiler was told otherwise.
    m.attr("__simd_level__") = veldra::simd::name(veldra::simd::compiled_level);
}
