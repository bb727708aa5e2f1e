// Accelerated convolution and max-pooling helpers over channels-last image
// batches (N, H, W, C): im2col and its adjoint col2im, and the forward and
// backward passes of max-pooling. The window geometry and its rules are the
// core's (convpool/geometry.hpp), and so are the loops (convpool/loops.hpp):
// here are the arguments, the arrays, and the choice of loop. The plain loop
// nests run when NumPy hands back another layout, memory shared with an
// input, or a result whose elements share memory.
//
// Calls whose windows, strides or indices would leave an array are refused
// with ValueError before anything is read, and before anything is written
// that anyone but the call could see.
#include <vector>

#include "frame.hpp"
#include "geometry.hpp"
#include "loops.hpp"
#include "simd.hpp"

namespace {

using namespace veldra::frame;
using namespace veldra::convpool;

// The core's refusals: ValueError with its message, at the line that asked.
struct Refuse {
    // Being noreturn, a refusal ends the call, so the code after a check may rely on what was
    // checked. The position w is passed on by the check, so the error names the place that asked
    // and not this line.
    template <class... A>
    [[noreturn]] void operator()(where_t w, const char* format, A... args) const {
        raise(PyExc_ValueError, w, format, args...);
    }
};
constexpr Refuse refuse;

// Signed sizes as the caller gave them. They may be negative until np.zeros has accepted them.
struct Dims {
    ITYPE_t N, H, W, C;
};

// shape[0] .. shape[3] by item access, each converted to a 64-bit integer.
Dims shape_items(PyObject* shape, where_t w = where_t::current()) {
    // Only items 0 to 3 are read, so a longer shape passes and its further items are ignored. The
    // default for w is evaluated at the call, so a failed conversion is reported at the caller's
    // line.
    ITYPE_t v[4];
    for (int k = 0; k < 4; ++k) v[k] = to_int64(item(shape, k, w).get(), w);
    return {v[0], v[1], v[2], v[3]};
}

// ---------------------------------------------------------------- functions

PyObject* im2col(const Args& args) {
    // X supplies only the shape. The values are read later through X_pad, which is contiguous or
    // padded.
    View<const DTYPE_t, 4> X(args.object(0), DTYPE);
    const int kh = args.int32(1), kw = args.int32(2), stride = args.int32(3), pad = args.int32(4);
    const ITYPE_t N = X.shape(0), H = X.shape(1), W = X.shape(2), C = X.shape(3);
    require_positive(refuse, "stride", stride);
    require_positive(refuse, "kh", kh);
    require_positive(refuse, "kw", kw);
    const ITYPE_t two_pad = twice_pad(refuse, pad);
    const ITYPE_t Hp = add_sizes(H, two_pad, "H + 2*pad"), Wp = add_sizes(W, two_pad, "W + 2*pad");
    // For example N = 2, H = W = 4, C = 3, kh = kw = 2, stride = 2 and pad = 0 give OH = OW = 2,
    // hence 2*2*2 = 8 rows of 2*2*3 = 12 values.
    const Grid g = window_grid(refuse, N, Hp, Wp, C, kh, kw, stride, "H + 2*pad", "W + 2*pad");
    // Must stay ahead of the width below, where kh * kw is multiplied as plain int and not through
    // mul_sizes.
    require_window_size(refuse, kh, kw);
    const ITYPE_t OH = g.OH, OW = g.OW;
    const ITYPE_t rows = mul_sizes(mul_sizes(N, OH, "N*OH*OW"), OW, "N*OH*OW");
    const ITYPE_t width = mul_sizes(kh * kw, C, "kh*kw*C");

    Ref X_pad = contiguous(args.object(0), "float64");
    // Pads only the two image axes: the widths are (0, 0), (pad, pad), (pad, pad), (0, 0).
    // Constant mode fills with zeros by default.
    if (pad > 0) {
        Ref np_pad = np_attr("pad");
        Ref none = int_tuple({0, 0});
        Ref both = int_tuple({pad, pad});
        Ref widths = tuple({none.get(), both.get(), both.get(), none.get()});
        Ref constant = checked(PyUnicode_FromString("constant"));
        X_pad = call(np_pad.get(), {X_pad.get(), widths.get()}, {{"mode", constant.get()}});
    }
    // The memory is uninitialised, so whichever loop runs has to write every element.
    Ref cols = allocate("empty", {rows, width}, "float64");
    View<const DTYPE_t, 4> xp = result_view<const DTYPE_t, 4>(X_pad.get(), DTYPE);
    View<DTYPE_t, 2> out = result_view<DTYPE_t, 2>(cols.get(), DTYPE);
    // The loops take their bounds from g and not from the arrays, so the shapes of what NumPy
    // returned are checked first. Without positive padding the array keeps H and W.
    require_shape(xp, {N, pad > 0 ? Hp : H, pad > 0 ? Wp : W, C},
                  pad > 0 ? "np.pad" : "np.ascontiguousarray");
    require_shape(out, {rows, width}, "np.empty");

    if (rows > 0 && width > 0) {
        // Rows are copied with memcpy.
        if (channels_contiguous(xp) && xp.stride(2) == C * double_bytes && out.unit_last_stride() &&
            fast_path(out, xp))
            im2col_blocks(Rows4::of(xp), out.bytes(), out.stride(0), g);
        else
            im2col_plain(xp, out, g);
    }
    // The caller gets OH and OW as well, since the row count alone does not tell how the windows
    // are arranged.
    Ref oh = py_int(OH), ow = py_int(OW);
    return tuple({cols.get(), oh.get(), ow.get()}).release();
}

// Adds every row of cols back onto the pixels its window covers, in a zeroed padded image, then
// cuts the padding off. Overlaps sum: with width 3, kw = 2 and stride 1, the middle column
// receives two contributions.
PyObject* col2im(const Args& args) {
    View<const DTYPE_t, 2> cols(args.object(0), DTYPE);
    const int kh = args.int32(2), kw = args.int32(3), stride = args.int32(4), pad = args.int32(5);
    const Dims s = shape_items(args.object(1));
    const ITYPE_t two_pad = twice_pad(refuse, pad);
    const ITYPE_t Hp = add_sizes(s.H, two_pad, "H + 2*pad"),
                  Wp = add_sizes(s.W, two_pad, "W + 2*pad");
    // np.zeros comes first: it refuses negative sizes with its own error.
    Ref dX_pad = allocate("zeros", {s.N, Hp, Wp, s.C}, "float64");
    View<DTYPE_t, 4> dx = result_view<DTYPE_t, 4>(dX_pad.get(), DTYPE);
    require_shape(dx, {s.N, Hp, Wp, s.C}, "np.zeros");

    // A refusal from here on just drops the new array, which nobody else has been given yet.
    require_positive(refuse, "stride", stride);
    require_positive(refuse, "kh", kh);
    require_positive(refuse, "kw", kw);
    const Grid g = window_grid(refuse, s.N, Hp, Wp, s.C, kh, kw, stride, "H + 2*pad", "W + 2*pad");
    const ITYPE_t rows = mul_sizes(mul_sizes(s.N, g.OH, "N*OH*OW"), g.OW, "N*OH*OW");
    // Here kh * kw also goes through mul_sizes, because this function does not call
    // require_window_size.
    const ITYPE_t width = mul_sizes(mul_sizes(kh, kw, "kh*kw*C"), s.C, "kh*kw*C");
    // Only too few rows or columns are refused. Surplus ones are accepted and left unread.
    if (cols.shape(0) < rows)
        raise(PyExc_ValueError, "cols has %zd rows, fewer than the N*OH*OW = %zd windows of shape",
              cols.shape(0), rows);
    if (cols.shape(1) < width)
        raise(PyExc_ValueError, "cols has %zd columns, fewer than the kh*kw*C = %zd of a window",
              cols.shape(1), width);

    if (rows > 0 && width > 0) {
        // Only dx has to be densely laid out. The strides of cols are handed to the loop, so cols
        // is used in place without a contiguous copy.
        if (channels_contiguous(dx) && dx.stride(2) == s.C * double_bytes && fast_path(dx, cols))
            veldra::simd::dispatch(Col2imRuns{}, cols.bytes(), cols.stride(0), cols.stride(1),
                                   Rows4::of(dx), g);
        else
            col2im_plain(cols, dx, g);
    }
    // This return is needed for pad = 0 too: the slice below would be 0:0 and select nothing.
    if (pad <= 0) return dX_pad.release();
    // With pad = 1 and Hp = 6 the slice 1:-1 keeps rows 1 to 4, which is H = 4. Basic slicing
    // gives a view, so the padded array stays alive behind the result.
    Ref start = py_int(pad), stop = py_int(-pad);
    Ref inner = checked(PySlice_New(start.get(), stop.get(), nullptr));
    Ref all = checked(PySlice_New(nullptr, nullptr, nullptr));
    Ref index = tuple({all.get(), inner.get(), inner.get(), all.get()});
    return get_item(dX_pad.get(), index.get()).release();
}

// Square windows of side k without padding. Returns the maxima and, in an array of the same shape,
// the positions that maxpool_backward takes as argmax.
PyObject* maxpool_forward(const Args& args) {
    View<const DTYPE_t, 4> X(args.object(0), DTYPE);
    const int k = args.int32(1), stride = args.int32(2);
    const ITYPE_t N = X.shape(0), H = X.shape(1), W = X.shape(2), C = X.shape(3);
    require_positive(refuse, "stride", stride);
    require_positive(refuse, "k", k);
    const Grid g = window_grid(refuse, N, H, W, C, k, k, stride, "H", "W", "k", "k");
    const ITYPE_t OH = g.OH, OW = g.OW;

    Ref out = allocate("empty", {N, OH, OW, C}, "float64");
    Ref argmax = allocate("empty", {N, OH, OW, C}, "intp");
    Ref Xc = contiguous(args.object(0), "float64");
    View<const DTYPE_t, 4> x = result_view<const DTYPE_t, 4>(Xc.get(), DTYPE);
    View<DTYPE_t, 4> o = result_view<DTYPE_t, 4>(out.get(), DTYPE);
    View<ITYPE_t, 4> a = result_view<ITYPE_t, 4>(argmax.get(), ITYPE);
    require_shape(x, {N, H, W, C}, "np.ascontiguousarray");
    require_shape(o, {N, OH, OW, C}, "np.empty");
    require_shape(a, {N, OH, OW, C}, "np.empty");

    if (N > 0 && OH > 0 && OW > 0 && C > 0) {
        // All three arrays must qualify, and each output is tested against the input; argmax is
        // also tested against out, as both are written in the same pass.
        if (channels_contiguous(x) && channels_contiguous(o) && channels_contiguous(a) &&
            fast_path(o, x) && fast_path(a, x, o)) {
            // Computed once from the strides of x for the whole batch. The vector must outlive the
            // dispatch, which receives only a pointer to its data.
            const std::vector<Py_ssize_t> offset = window_offsets(g, x.stride(1), x.stride(2));
            veldra::simd::dispatch(PoolVectors{}, Rows4::of(x), Rows4::of(o), Rows4::of(a), g,
                                   offset.data());
        } else {
            pool_plain(x, o, a, g);
        }
    }
    return tuple({out.get(), argmax.get()}).release();
}

// Starts from zeros and puts each gradient at the pixel its argmax entry points to. N and C come
// from shape, OH and OW from grad.
PyObject* maxpool_backward(const Args& args) {
    View<const DTYPE_t, 4> grad(args.object(0), DTYPE);
    View<const ITYPE_t, 4> argmax(args.object(1), ITYPE);
    const int k = args.int32(3), stride = args.int32(4);
    const Dims s = shape_items(args.object(2));
    const ITYPE_t OH = grad.shape(1), OW = grad.shape(2);
    // np.zeros comes first: it refuses negative sizes with its own error.
    Ref dX = allocate("zeros", {s.N, s.H, s.W, s.C}, "float64");

    require_positive(refuse, "k", k);
    require_positive(refuse, "stride", stride);
    // OH and OW are grad's own sizes, so grad can fall short only along axes 0 and 3, while argmax
    // is checked along all four.
    const ITYPE_t need[4] = {s.N, OH, OW, s.C};
    for (int axis : {0, 3})
        if (grad.shape(axis) < need[axis])
            raise(PyExc_ValueError, "grad has size %zd along axis %d; shape needs %zd",
                  grad.shape(axis), axis, need[axis]);
    for (int axis = 0; axis < 4; ++axis)
        if (argmax.shape(axis) < need[axis])
            raise(PyExc_ValueError, "argmax has size %zd along axis %d; grad and shape need %zd",
                  argmax.shape(axis), axis, need[axis]);
    // The last window row (column) must end inside the image.
    if (OH > 0 && OW > 0) {
        // For example OH = 3, k = 2 and stride = 2 put the last window at rows 4 and 5, so the
        // height must be at least 6.
        require_windows_fit(refuse, OH, s.H, k, stride, "rows", "height");
        require_windows_fit(refuse, OW, s.W, k, stride, "columns", "width");
    }

    Ref Gc = contiguous(args.object(0), "float64");
    View<const DTYPE_t, 4> gv = result_view<const DTYPE_t, 4>(Gc.get(), DTYPE);
    Ref Ac = contiguous(args.object(1), "intp");
    View<const ITYPE_t, 4> av = result_view<const ITYPE_t, 4>(Ac.get(), ITYPE);
    View<DTYPE_t, 4> dx = result_view<DTYPE_t, 4>(dX.get(), DTYPE);
    // Compared with the full input shapes and not with need, because the conversion keeps any
    // surplus entries.
    require_shape(gv, {grad.shape(0), OH, OW, grad.shape(3)}, "np.ascontiguousarray");
    require_shape(av, {argmax.shape(0), argmax.shape(1), argmax.shape(2), argmax.shape(3)},
                  "np.ascontiguousarray");
    require_shape(dx, {s.N, s.H, s.W, s.C}, "np.zeros");

    // Filled in directly from grad's sizes, since the caller may pass fewer windows than would fit
    // in the image. With no windows the zeros are already the answer.
    const Grid g{s.N, OH, OW, s.C, k, k, stride};
    if (g.N <= 0 || g.OH <= 0 || g.OW <= 0 || g.C <= 0) return dX.release();
    if (channels_contiguous(gv) && channels_contiguous(av) && channels_contiguous(dx) &&
        fast_path(dx, gv, av)) {
        // If something else could see dX, all positions are checked before the first write.
        // Otherwise unpool_rows, which is given refuse, can check as it goes, and a refusal
        // discards the partly written array.
        if (!dx.unseen(dX)) check_positions(av, g, refuse);
        unpool_rows(Rows4::of(gv), Rows4::of(av), Rows4::of(dx), g, refuse);
    } else {
        // The plain loop is not given refuse, so the positions have to be checked before it
        // starts.
        check_positions(av, g, refuse);
        unpool_plain(gv, av, dx, g);
    }
    return dX.release();
}

// The order fixes the indices used in im2col: X is args.object(0), kh is args.int32(1) and so on.
// Moving an entry means changing those calls as well.
constexpr Param im2col_params[] = {
    {.name = "X", .kind = Param::Array},
    {.name = "kh", .kind = Param::Int32},
    {.name = "kw", .kind = Param::Int32},
    {.name = "stride", .kind = Param::Int32, .default_value = 1},
    {.name = "pad", .kind = Param::Int32, .default_value = 0},
};
// Here shape sits at index 1, so the integers start at 2, one later than in im2col.
constexpr Param col2im_params[] = {
    {.name = "cols", .kind = Param::Array},
    {.name = "shape", .kind = Param::Object},
    {.name = "kh", .kind = Param::Int32},
    {.name = "kw", .kind = Param::Int32},
    {.name = "stride", .kind = Param::Int32, .default_value = 1},
    {.name = "pad", .kind = Param::Int32, .default_value = 0},
};
// Unlike in the two tables above, stride has no default.
constexpr Param forward_params[] = {
    {.name = "X", .kind = Param::Array},
    {.name = "k", .kind = Param::Int32},
    {.name = "stride", .kind = Param::Int32},
};
constexpr Param backward_params[] = {
    {.name = "grad", .kind = Param::Array},   {.name = "argmax", .kind = Param::Array},
    {.name = "shape", .kind = Param::Object}, {.name = "k", .kind = Param::Int32},
    {.name = "stride", .kind = Param::Int32},
};

// Each row pairs a function with the table its argument indices refer to, so the two must be
// changed together.
const Function functions[] = {
    {"im2col", im2col_params, im2col, __LINE__},
    {"col2im", col2im_params, col2im, __LINE__},
    {"maxpool_forward", forward_params, maxpool_forward, __LINE__},
    {"maxpool_backward", backward_params, maxpool_backward, __LINE__},
};

const ModuleSpec module_spec = {
    "_convpool",
    "veldra.accel._convpool",
    "Accelerated convolution and max-pooling helpers.",
    "veldra/accel/_convpool.cpp",
    ModuleSpec::NumpyApi::AfterNp,
    functions,
};

}  // namespace

// Python looks for PyInit_ followed by the last part of the module name. That part is _convpool,
// hence the two underscores.
PyMODINIT_FUNC PyInit__convpool(void) { return module_init(module_spec); }
