"""im2col, col2im and max-pooling over channels-last batches, checked bit for
bit (NaNs included) against the NumPy references that follow the loop nests'
order (convpool_reference.py)."""

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from veldra.accel import _convpool as cp

from convpool_reference import col2im_ref, im2col_ref, out_size, pool_ref, unpool_ref
from helpers import LAYOUTS, laid_out, same_bits, spread

# ---------------------------------------------------------------- arguments


def ramp(*shape):
    return np.arange(1, np.prod(shape) + 1, dtype=np.float64).reshape(shape)


# ---------------------------------------------------------------- im2col


def test_im2col_worked_examples():
    cols, OH, OW = cp.im2col(ramp(1, 3, 3, 1), 2, 2)
    assert (OH, OW) == (2, 2) and type(OH) is int and type(OW) is int
    assert np.array_equal(cols, [[1, 2, 4, 5], [2, 3, 5, 6], [4, 5, 7, 8], [5, 6, 8, 9]])
    # Channel fastest, then window column, then window row.
    X = ramp(1, 2, 2, 2)
    assert np.array_equal(cp.im2col(X, 2, 2)[0], X.reshape(1, 8))
    # The one-element border is zero.
    cols, OH, OW = cp.im2col(ramp(1, 2, 2, 1), 3, 3, 1, 1)
    assert (OH, OW) == (2, 2)
    assert np.array_equal(cols[0].reshape(3, 3), [[0, 0, 0], [0, 1, 2], [0, 3, 4]])
    assert np.array_equal(cols[3].reshape(3, 3), [[1, 2, 0], [3, 4, 0], [0, 0, 0]])
    # A negative pad shrinks the output; windows still start at row and column 0.
    cols, OH, OW = cp.im2col(ramp(1, 5, 5, 1), 2, 2, 1, -1)
    assert (OH, OW) == (2, 2) and np.array_equal(cols[3], [7, 8, 12, 13])


@pytest.mark.parametrize(
    "shape, k, stride, pad, cols_shape, OH, OW",
    [
        ((1, 5, 5, 1), 2, 2, 0, (4, 4), 2, 2),  # last row and column uncovered
        ((0, 4, 4, 3), 2, 1, 0, (0, 12), 3, 3),
        ((2, 4, 4, 0), 2, 1, 1, (50, 0), 5, 5),
    ],
)
def test_im2col_sizes(shape, k, stride, pad, cols_shape, OH, OW):
    cols, oh, ow = cp.im2col(np.ones(shape), k, k, stride, pad)
    assert (cols.shape, oh, ow) == (cols_shape, OH, OW)
    assert cols.flags.c_contiguous and cols.flags.writeable and cols.dtype == np.float64


@settings(max_examples=80, deadline=None)
@given(
    N=st.integers(0, 3),
    H=st.integers(1, 7),
    W=st.integers(1, 7),
    C=st.integers(0, 4),
    kh=st.integers(1, 4),
    kw=st.integers(1, 4),
    stride=st.integers(1, 3),
    pad=st.integers(-1, 2),
    layout=st.sampled_from(LAYOUTS),
    seed=st.integers(0, 2**32 - 1),
)
def test_im2col_matches_reference(N, H, W, C, kh, kw, stride, pad, layout, seed):
    assume(kh <= H + 2 * pad and kw <= W + 2 * pad)
    X = np.random.default_rng(seed).standard_normal((N, H, W, C))
    X[X > 1.5] = np.nan
    cols, OH, OW = cp.im2col(laid_out(X, layout), kh, kw, stride, pad)
    ref, rOH, rOW = im2col_ref(X, kh, kw, stride, pad)
    assert (OH, OW) == (rOH, rOW) and same_bits(cols, ref, exact_nan=True)
    assert not np.shares_memory(cols, X)


def test_im2col_accepts_read_only_contiguous_input():
    X = ramp(2, 3, 3, 2)
    X.flags.writeable = False
    assert same_bits(cp.im2col(X, 2, 2)[0], im2col_ref(X, 2, 2, 1, 0)[0], exact_nan=True)


# ---------------------------------------------------------------- col2im


def test_col2im_worked_examples():
    out = cp.col2im(np.ones((4, 4)), (1, 3, 3, 1), 2, 2)
    assert np.array_equal(out[0, :, :, 0], [[1, 2, 1], [2, 4, 2], [1, 2, 1]])
    # Windows that tile the image exactly give the image back.
    X = ramp(2, 4, 6, 3)
    assert np.array_equal(cp.col2im(cp.im2col(X, 2, 2, 2)[0], X.shape, 2, 2, 2), X)
    X = ramp(1, 2, 2, 1)
    assert np.array_equal(cp.col2im(cp.im2col(X, 2, 2, 2, 1)[0], X.shape, 2, 2, 2, 1), X)


@pytest.mark.parametrize(
    "pad, shape, cropped",
    [
        (1, (2, 3, 4, 2), True),
        (0, (2, 3, 4, 2), False),
        (-1, (2, 1, 2, 2), False),
    ],
)
def test_col2im_result_and_crop(pad, shape, cropped):
    N, H, W, C = 2, 3, 4, 2
    OH, OW = out_size(H, 1, 1, pad), out_size(W, 1, 1, pad)
    out = cp.col2im(np.ones((N * OH * OW, C)), (N, H, W, C), 1, 1, 1, pad)
    assert out.shape == shape and out.dtype == np.float64 and out.flags.writeable
    if cropped:
        # A view of the padded buffer; the border's contributions are cut off.
        assert out.base.shape == (N, H + 2, W + 2, C) and out.base.flags.c_contiguous
        assert not out.flags.c_contiguous and out.base.sum() == N * OH * OW * C
        assert np.array_equal(out, np.ones(shape))
    else:
        assert out.base is None and out.flags.c_contiguous


@pytest.mark.parametrize(
    "shape",
    [
        [1, 3, 3, 1],
        np.array([1, 3, 3, 1]),
        np.ones((1, 3, 3, 1)).shape,
        (np.int64(1), 3.9, True + 2, np.uint8(1)),
        (1, 3, 3, 1, "ignored"),
        {0: 1, 1: 3, 2: 3, 3: 1},
    ],
)
def test_col2im_shape_items(shape):
    assert np.array_equal(
        cp.col2im(np.ones((4, 4)), shape, 2, 2)[0, :, :, 0], [[1, 2, 1], [2, 4, 2], [1, 2, 1]]
    )


def test_col2im_adds_in_loop_nest_order():
    rng = np.random.default_rng(7)
    shape, k = (2, 5, 6, 3), 3
    cols = spread(rng, (2 * 3 * 4, k * k * 3))
    ref = col2im_ref(cols, shape, k, k, 1, 0)
    assert same_bits(cp.col2im(cols, shape, k, k), ref, exact_nan=True)
    # The fixture tells orders apart: adding by window offset first differs.
    by_offset = np.zeros(shape)
    c6 = cols.reshape(2, 3, 4, k, k, 3)
    for i in range(k):
        for j in range(k):
            by_offset[:, i : i + 3, j : j + 4] += c6[:, :, :, i, j]
    assert not same_bits(by_offset, ref, exact_nan=True)


@settings(max_examples=80, deadline=None)
@given(
    N=st.integers(0, 3),
    H=st.integers(1, 7),
    W=st.integers(1, 7),
    C=st.integers(0, 4),
    kh=st.integers(1, 4),
    kw=st.integers(1, 4),
    stride=st.integers(1, 3),
    pad=st.integers(-1, 2),
    extra=st.tuples(st.integers(0, 2), st.integers(0, 2)),
    layout=st.sampled_from(LAYOUTS),
    seed=st.integers(0, 2**32 - 1),
)
def test_col2im_matches_reference(N, H, W, C, kh, kw, stride, pad, extra, layout, seed):
    assume(kh <= H + 2 * pad and kw <= W + 2 * pad)
    OH, OW = out_size(H, kh, stride, pad), out_size(W, kw, stride, pad)
    cols = spread(np.random.default_rng(seed), (N * OH * OW + extra[0], kh * kw * C + extra[1]))
    out = cp.col2im(laid_out(cols, layout), (N, H, W, C), kh, kw, stride, pad)
    assert same_bits(out, col2im_ref(cols, (N, H, W, C), kh, kw, stride, pad), exact_nan=True)


# ---------------------------------------------------------------- maxpool_forward


def window(rows):
    return np.array(rows, dtype=np.float64).reshape(1, 2, 2, 1)


@pytest.mark.parametrize(
    "X, k, stride, out, argmax",
    [
        (ramp(1, 4, 4, 1) - 1, 2, 2, [[5, 7], [13, 15]], [[3, 3], [3, 3]]),
        (ramp(1, 4, 4, 1) - 1, 2, 1, [[5, 6, 7], [9, 10, 11], [13, 14, 15]], [[3] * 3] * 3),
        (ramp(1, 5, 5, 1), 2, 2, [[7, 9], [17, 19]], [[3, 3], [3, 3]]),
        (window([[4, 4], [4, 4]]), 2, 1, [[4]], [[0]]),
        (window([[1, 3], [3, 2]]), 2, 1, [[3]], [[1]]),
        (window([[np.nan, 5], [7, 1]]), 2, 1, [[np.nan]], [[0]]),
        (window([[5, np.nan], [7, 1]]), 2, 1, [[7]], [[2]]),
        (window([[-np.inf, -np.inf], [-np.inf, np.inf]]), 2, 1, [[np.inf]], [[3]]),
    ],
)
def test_maxpool_forward_worked_examples(X, k, stride, out, argmax):
    o, a = cp.maxpool_forward(X, k, stride)
    assert np.array_equal(o[0, :, :, 0], out, equal_nan=True) and np.array_equal(
        a[0, :, :, 0], argmax
    )
    assert o.dtype == np.float64 and a.dtype == np.intp
    assert all(r.flags.c_contiguous and r.flags.writeable for r in (o, a))


def test_maxpool_forward_signed_zero_and_channels():
    # The first of two equal zeros wins, with its sign; channels are independent.
    X = np.array([[[[-0.0, 1.0], [0.0, 2.0]], [[0.0, 3.0], [0.0, 0.0]]]])
    o, a = cp.maxpool_forward(X, 2, 1)
    assert np.signbit(o[0, 0, 0, 0]) and a[0, 0, 0].tolist() == [0, 2]
    X = ramp(2, 3, 3, 1)
    o, a = cp.maxpool_forward(X, 1, 1)
    assert np.array_equal(o, X) and not a.any()


@settings(max_examples=80, deadline=None)
@given(
    N=st.integers(0, 3),
    H=st.integers(1, 7),
    W=st.integers(1, 7),
    C=st.integers(0, 19),
    k=st.integers(1, 4),
    stride=st.integers(1, 3),
    layout=st.sampled_from(LAYOUTS),
    seed=st.integers(0, 2**32 - 1),
)
def test_maxpool_forward_matches_reference(N, H, W, C, k, stride, layout, seed):
    assume(k <= H and k <= W)
    # Few distinct values: ties, NaNs, infinities and signed zeros are common.
    values = np.array([np.nan, -np.inf, -1.0, -0.0, 0.0, 1.0, 2.0, np.inf])
    X = np.random.default_rng(seed).choice(values, (N, H, W, C))
    out, argmax = cp.maxpool_forward(laid_out(X, layout), k, stride)
    ref_out, ref_arg = pool_ref(X, k, stride)
    assert same_bits(out, ref_out, exact_nan=True) and np.array_equal(argmax, ref_arg)


# ---------------------------------------------------------------- maxpool_backward


def test_maxpool_backward_worked_examples():
    X = ramp(1, 4, 4, 1)
    _, argmax = cp.maxpool_forward(X, 2, 2)
    dX = cp.maxpool_backward(np.ones((1, 2, 2, 1)), argmax, X.shape, 2, 2)
    expected = np.zeros((4, 4))
    expected[1::2, 1::2] = 1
    assert np.array_equal(dX[0, :, :, 0], expected)
    assert dX.dtype == np.float64 and dX.flags.c_contiguous and dX.flags.writeable
    # Overlapping windows that all choose the centre add up there.
    X = np.zeros((1, 3, 3, 1))
    X[0, 1, 1, 0] = 9
    _, argmax = cp.maxpool_forward(X, 2, 1)
    assert argmax[0, :, :, 0].tolist() == [[3, 2], [1, 0]]
    dX = cp.maxpool_backward(ramp(1, 2, 2, 1), argmax, X.shape, 2, 1)
    assert dX[0, 1, 1, 0] == 10 and dX.sum() == 10
    # Ties route to the first maximum only; uncovered rows and columns stay 0.
    _, argmax = cp.maxpool_forward(np.ones((1, 5, 5, 1)), 2, 2)
    dX = cp.maxpool_backward(np.full((1, 2, 2, 1), 2.0), argmax, (1, 5, 5, 1), 2, 2)
    expected = np.zeros((5, 5))
    expected[0:4:2, 0:4:2] = 2
    assert np.array_equal(dX[0, :, :, 0], expected)


@pytest.mark.parametrize(
    "grad_shape, shape",
    [
        ((1, 0, 3, 2), (1, 4, 4, 2)),
        ((1, 3, 0, 2), (1, 4, 4, 2)),
        ((0, 3, 3, 2), (0, 4, 4, 2)),
        ((1, 3, 3, 0), (1, 4, 4, 0)),
    ],
)
def test_maxpool_backward_empty(grad_shape, shape):
    dX = cp.maxpool_backward(np.ones(grad_shape), np.zeros(grad_shape, np.intp), shape, 2, 1)
    assert dX.shape == shape and not dX.any()


@settings(max_examples=80, deadline=None)
@given(
    N=st.integers(0, 3),
    H=st.integers(1, 7),
    W=st.integers(1, 7),
    C=st.integers(0, 11),
    k=st.integers(1, 4),
    stride=st.integers(1, 3),
    fewer=st.tuples(st.integers(0, 2), st.integers(0, 2)),
    layout=st.sampled_from(LAYOUTS),
    int64=st.booleans(),
    seed=st.integers(0, 2**32 - 1),
)
def test_maxpool_backward_matches_reference(N, H, W, C, k, stride, fewer, layout, int64, seed):
    assume(k <= H and k <= W)
    rng = np.random.default_rng(seed)
    _, argmax = cp.maxpool_forward(rng.integers(0, 3, (N, H, W, C)).astype(np.float64), k, stride)
    # OH and OW follow grad, which may hold fewer windows than the forward pass.
    OH, OW = max(argmax.shape[1] - fewer[0], 0), max(argmax.shape[2] - fewer[1], 0)
    grad = spread(rng, (N, OH, OW, C))
    argmax = argmax.astype(np.int64) if int64 else argmax
    dX = cp.maxpool_backward(
        laid_out(grad, layout), laid_out(argmax, layout), (N, H, W, C), k, stride
    )
    assert same_bits(dX, unpool_ref(grad, argmax, (N, H, W, C), k, stride), exact_nan=True)


@pytest.mark.parametrize(
    "shape, k, stride, fewer",
    [
        ((2, 6, 6, 5), 3, 1, (0, 0)),
        ((2, 7, 8, 16), 3, 1, (0, 0)),
        ((1, 7, 7, 9), 2, 1, (0, 0)),
        ((2, 9, 9, 8), 3, 2, (0, 0)),
        ((1, 8, 9, 3), 4, 1, (0, 0)),
        ((2, 8, 8, 10), 3, 1, (2, 1)),
    ],
)
def test_maxpool_backward_adds_in_loop_nest_order(shape, k, stride, fewer):
    """Overlapping windows that choose the same element add their gradients
    in window order, row by row, whatever the channel count."""
    rng = np.random.default_rng(3)
    # Every local maximum is chosen by all the windows around it.
    X = rng.standard_normal(shape)
    _, argmax = cp.maxpool_forward(X, k, stride)
    OH, OW = argmax.shape[1] - fewer[0], argmax.shape[2] - fewer[1]
    argmax = argmax[:, :OH, :OW]
    grad = spread(rng, argmax.shape)
    ref = unpool_ref(grad, argmax, shape, k, stride)
    assert same_bits(cp.maxpool_backward(grad, argmax, shape, k, stride), ref, exact_nan=True)
    # The fixture tells orders apart: adding by window position first differs.
    by_offset = np.zeros(shape)
    for idx in range(k * k):
        i, j = divmod(idx, k)
        rows, cols = slice(i, i + stride * OH, stride), slice(j, j + stride * OW, stride)
        by_offset[:, rows, cols] += np.where(argmax == idx, grad, 0.0)
    assert not same_bits(by_offset, ref, exact_nan=True)


# ---------------------------------------------------------------- arguments and NumPy calls


def traceback_names(exc):
    tb, names = exc.__traceback__.tb_next, []
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


CALLS = {
    "im2col": lambda a: cp.im2col(a, 1, 1),
    "col2im": lambda a: cp.col2im(a, (1, 1, 1, 1), 1, 1),
    "maxpool_forward": lambda a: cp.maxpool_forward(a, 1, 1),
    "maxpool_backward": lambda a: cp.maxpool_backward(
        a, np.zeros((1, 1, 1, 1), np.intp), (1, 1, 1, 1), 1, 1
    ),
}


@pytest.mark.parametrize("name", CALLS)
def test_array_checks_and_traceback_entry(name):
    ndim = 2 if name == "col2im" else 4
    with pytest.raises(ValueError) as info:
        CALLS[name](np.zeros((1,) * ndim, np.float32))
    assert str(info.value) == "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"
    assert traceback_names(info.value)[-1] == f"veldra.accel._convpool.{name}"
    with pytest.raises(ValueError, match=rf"wrong number of dimensions \(expected {ndim}, got 3\)"):
        CALLS[name](np.zeros((1, 1, 1)))
    with pytest.raises(
        TypeError,
        match=r"^Argument '\w+' has incorrect type \(expected numpy.ndarray, got NoneType\)$",
    ):
        CALLS[name](None)


def test_argmax_must_hold_64_bit_integers():
    with pytest.raises(
        ValueError, match="^Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'$"
    ):
        cp.maxpool_backward(
            np.ones((1, 1, 1, 1)), np.zeros((1, 1, 1, 1), np.int32), (1, 1, 1, 1), 1, 1
        )


def test_integer_parameters_convert_by_value():
    X = ramp(1, 4, 4, 1)
    assert np.array_equal(
        cp.im2col(X, 2.9, kw=np.int64(2), pad=True)[0], cp.im2col(X, 2, 2, 1, 1)[0]
    )
    with pytest.raises(TypeError, match="^an integer is required$"):
        cp.col2im(np.ones((4, 4)), (1, 3, 3, 1), "2", 2)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        cp.maxpool_forward(X, 2, 2**31)


@pytest.mark.parametrize(
    "shape, error, message",
    [
        ((1, 3, 3), IndexError, "tuple index out of range"),
        ([1, 3, "3", 1], TypeError, "an integer is required"),
        ((1, 3, 3, 2**63), OverflowError, "Python int too large to convert to C long"),
        ((1, -3, 3, 1), ValueError, "negative dimensions are not allowed"),
    ],
)
def test_shape_item_errors(shape, error, message):
    for call in (
        lambda: cp.col2im(np.ones((4, 4)), shape, 2, 2),
        lambda: cp.maxpool_backward(
            np.ones((1, 2, 2, 1)), np.zeros((1, 2, 2, 1), np.intp), shape, 2, 1
        ),
    ):
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
        assert traceback_names(info.value)[-1].startswith("veldra.accel._convpool.")


class Recorder:
    """Stands in for the module global `np`, recording each call made
    through it and passing it on to NumPy."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(np, name)
        if not callable(attr) or isinstance(attr, type):
            return attr

        def call(*args, **kwargs):
            self.calls.append(
                (name, [a.shape if isinstance(a, np.ndarray) else a for a in args], kwargs)
            )
            return attr(*args, **kwargs)

        return call


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(cp, "np", rec)
    return rec


F8 = {"dtype": np.float64}


@pytest.mark.parametrize(
    "call, expected",
    [
        (
            lambda: cp.im2col(np.ones((2, 3, 3, 1)), 2, 2, 1, 1),
            [
                ("ascontiguousarray", [(2, 3, 3, 1)], F8),
                ("pad", [(2, 3, 3, 1), ((0, 0), (1, 1), (1, 1), (0, 0))], {"mode": "constant"}),
                ("empty", [(32, 4)], F8),
            ],
        ),
        (
            lambda: cp.im2col(np.ones((2, 5, 5, 1)), 2, 2, 1, -1),
            [("ascontiguousarray", [(2, 5, 5, 1)], F8), ("empty", [(8, 4)], F8)],
        ),
        (
            lambda: cp.col2im(np.ones((8, 4)), (2, 3, 3, 1), 2, 2, 2, 1),
            [("zeros", [(2, 5, 5, 1)], F8)],
        ),
        (
            lambda: cp.col2im(np.ones((8, 4)), (2, 4, 4, 1), 2, 2, 2, -1),
            [("zeros", [(2, 2, 2, 1)], F8)],
        ),
        (
            lambda: cp.maxpool_forward(np.ones((2, 3, 3, 1)), 2, 1),
            [
                ("empty", [(2, 2, 2, 1)], F8),
                ("empty", [(2, 2, 2, 1)], {"dtype": np.intp}),
                ("ascontiguousarray", [(2, 3, 3, 1)], F8),
            ],
        ),
        (
            lambda: cp.maxpool_backward(
                np.ones((2, 2, 2, 1)), np.zeros((2, 2, 2, 1), np.intp), (2, 3, 3, 1), 2, 1
            ),
            [
                ("zeros", [(2, 3, 3, 1)], F8),
                ("ascontiguousarray", [(2, 2, 2, 1)], F8),
                ("ascontiguousarray", [(2, 2, 2, 1)], {"dtype": np.intp}),
            ],
        ),
    ],
)
def test_numpy_calls(recorder, call, expected):
    call()
    assert recorder.calls == expected


class ColumnMajor:
    """An `np` whose arrays come back in column-major order: the kernels
    then run their plain loop nests over the strides."""

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, shape, dtype):
        return np.empty(shape, dtype, order="F")

    def zeros(self, shape, dtype):
        return np.zeros(shape, dtype, order="F")

    def ascontiguousarray(self, a, dtype):
        return np.asfortranarray(a, dtype)

    def pad(self, a, widths, mode):
        return np.asfortranarray(np.pad(a, widths, mode=mode))


@pytest.mark.parametrize(
    "call",
    [
        lambda X, G: cp.im2col(X, 3, 2, 2, 1),
        lambda X, G: cp.im2col(X, 2, 3, 1, 0),
        lambda X, G: cp.col2im(G, X.shape, 3, 3, 1, 1),
        lambda X, G: cp.maxpool_forward(X, 3, 2),
        lambda X, G: cp.maxpool_backward(
            G[:2, :27].reshape(2, 3, 3, 3), cp.maxpool_forward(X, 3, 1)[1], X.shape, 3, 1
        ),
    ],
)
def test_other_layouts_from_numpy_give_the_same_results(monkeypatch, call):
    rng = np.random.default_rng(5)
    X, G = np.round(rng.standard_normal((2, 5, 5, 3)), 1), spread(rng, (50, 27))
    expected = call(X, G)
    monkeypatch.setattr(cp, "np", ColumnMajor())
    got = call(X, G)
    for a, b in zip(*(r if isinstance(r, tuple) else (r,) for r in (got, expected))):
        assert (
            same_bits(np.asarray(a), np.asarray(b), exact_nan=True)
            if isinstance(a, np.ndarray)
            else a == b
        )


class SharedZeros:
    """An `np` whose `zeros` returns an array of the shape asked for whose
    elements share memory (`layout`), keeping the channel runs that the fast
    paths take."""

    def __init__(self, layout):
        self.layout = layout
        self.memory = None

    def __getattr__(self, name):
        return getattr(np, name)

    def zeros(self, shape, dtype):
        N, H, W, C = shape
        pixel = 8 * C
        size, strides = {
            "images alike": (H * W * C, (0, W * pixel, pixel, 8)),
            "rows overlapping": (N * (H - 1 + W) * C, ((H - 1 + W) * pixel, pixel, pixel, 8)),
        }[self.layout]
        self.memory = np.zeros(size, dtype)
        return np.lib.stride_tricks.as_strided(self.memory, shape, strides)


def col2im_loops(cols, dX, k, stride):
    N, H, W, C = dX.shape
    OH, OW = out_size(H, k, stride), out_size(W, k, stride)
    for n, oh, ow, i, j, c in np.ndindex(N, OH, OW, k, k, C):
        row = (n * OH + oh) * OW + ow
        dX[n, oh * stride + i, ow * stride + j, c] += cols[row, (i * k + j) * C + c]


def unpool_loops(grad, argmax, dX, k, stride):
    for n, oh, ow, c in np.ndindex(*grad.shape):
        bi, bj = divmod(int(argmax[n, oh, ow, c]), k)
        dX[n, oh * stride + bi, ow * stride + bj, c] += grad[n, oh, ow, c]


@pytest.mark.parametrize("layout", ["images alike", "rows overlapping"])
@pytest.mark.parametrize("kernel", ["col2im", "maxpool_backward"])
def test_results_sharing_memory_follow_the_loop_order(monkeypatch, layout, kernel):
    """A zeroed result whose elements share memory receives every
    contribution in loop-nest order, as the plain loops add them."""
    rng = np.random.default_rng(8)
    shape, k = (2, 6, 7, 9), 3
    X = rng.integers(0, 3, shape).astype(np.float64)
    _, argmax = cp.maxpool_forward(X, k, 1)
    grad = spread(rng, argmax.shape)
    cols = spread(rng, (2 * 4 * 5, k * k * 9))
    run = {
        "col2im": lambda: cp.col2im(cols, shape, k, k),
        "maxpool_backward": lambda: cp.maxpool_backward(grad, argmax, shape, k, 1),
    }[kernel]
    ref = SharedZeros(layout)
    dX = ref.zeros(shape, np.float64)
    if kernel == "col2im":
        col2im_loops(cols, dX, k, 1)
    else:
        unpool_loops(grad, argmax, dX, k, 1)
    shared = SharedZeros(layout)
    monkeypatch.setattr(cp, "np", shared)
    run()
    assert same_bits(shared.memory, ref.memory)


class Watched(np.ndarray):
    """An array whose last moments are watched: it keeps what it held."""

    def __del__(self):
        Watched.last = np.array(self)


def watched_zeros(shape, dtype):
    a = Watched(shape, dtype)
    a[...] = 0
    return a


@pytest.mark.parametrize(
    "zeros",
    [
        pytest.param(
            lambda kept: lambda s, dtype: kept.setdefault("dX", np.zeros(s, dtype)), id="kept"
        ),
        pytest.param(
            lambda kept: lambda s, dtype: kept.setdefault("dX", np.zeros(s, dtype))[...],
            id="view of a kept array",
        ),
        pytest.param(lambda kept: watched_zeros, id="subclass with a finaliser"),
    ],
)
def test_refused_argmax_leaves_no_partial_gradient(recorder, zeros):
    """When `np.zeros` hands out memory that others can see, a refused
    position is found before any gradient is routed."""
    _, argmax = cp.maxpool_forward(ramp(1, 6, 6, 8), 2, 2)
    argmax[0, 2, 1, 5] = 4  # a check on the way would find it after routing 7 windows
    kept = {}
    recorder.zeros = zeros(kept)
    with pytest.raises(ValueError, match=r"^argmax\[0, 2, 1, 5\] = 4 is not a position"):
        cp.maxpool_backward(np.ones((1, 3, 3, 8)), argmax, (1, 6, 6, 8), 2, 2)
    seen = kept["dX"] if kept else Watched.last
    assert seen.shape == (1, 6, 6, 8) and not seen.any()


def test_col2im_crop_slices_the_padded_buffer(recorder):
    class Buffer(np.ndarray):
        def __getitem__(self, index):
            Buffer.index = index
            return super().__getitem__(index)

    recorder.zeros = lambda shape, dtype: np.zeros(shape, dtype).view(Buffer)
    cp.col2im(np.ones((8, 4)), (2, 3, 3, 1), 2, 2, 2, 1)
    full = slice(None)
    assert Buffer.index == (full, slice(1, -1, None), slice(1, -1, None), full)


def test_deleted_np_after_argument_checks(monkeypatch):
    monkeypatch.delattr(cp, "np")
    with pytest.raises(ValueError, match="dtype mismatch"):
        cp.maxpool_forward(np.zeros((1, 1, 1, 1), np.float32), 1, 1)
    with pytest.raises(IndexError):
        cp.col2im(np.ones((1, 1)), (1, 1), 1, 1)
    with pytest.raises(NameError, match="^name 'np' is not defined$") as info:
        cp.im2col(np.ones((1, 1, 1, 1)), 1, 1)
    assert traceback_names(info.value) == ["veldra.accel._convpool.im2col"]


# ---------------------------------------------------------------- refusals

X4 = "np.ones((1, 4, 4, 2))"
G2 = "np.ones((1, 2, 2, 2))"
A2 = "np.zeros((1, 2, 2, 2), np.intp)"

REFUSALS = [
    (f"cp.im2col({X4}, 2, 2, 0)", "stride must be at least 1, got 0"),
    (f"cp.im2col({X4}, 2, 2, -1)", "stride must be at least 1, got -1"),
    (f"cp.im2col({X4}, 0, 2)", "kh must be at least 1, got 0"),
    (f"cp.im2col({X4}, 2, -3)", "kw must be at least 1, got -3"),
    # (4 + 2 - 7) // 2 truncates to 0: one window row would start past the image.
    (f"cp.im2col({X4}, 7, 2, 2, 1)", "kh = 7 is larger than the image: H + 2*pad is 6"),
    (f"cp.im2col({X4}, 2, 5, 1, 0)", "kw = 5 is larger than the image: W + 2*pad is 4"),
    (f"cp.im2col({X4}, 1, 1, 1, -3)", "kh = 1 is larger than the image: H + 2*pad is -2"),
    (
        f"cp.im2col({X4}, 1, 1, 1, 2**30)",
        "pad = 1073741824 is too large: 2*pad must fit in a 32-bit integer",
    ),
    (
        "cp.im2col(np.ones((0, 2**16, 2**16, 0)), 2**16, 2**16)",
        "kh*kw = 4294967296 does not fit in a 32-bit integer",
    ),
    ("cp.col2im(np.ones((9, 8)), (1, 4, 4, 2), 2, 2, 0)", "stride must be at least 1, got 0"),
    ("cp.col2im(np.ones((9, 8)), (1, 4, 4, 2), 0, 2)", "kh must be at least 1, got 0"),
    (
        "cp.col2im(np.ones((9, 8)), (1, 4, 4, 2), 5, 2, 2)",
        "kh = 5 is larger than the image: H + 2*pad is 4",
    ),
    (
        "cp.col2im(np.ones((8, 8)), (1, 4, 4, 2), 2, 2)",
        "cols has 8 rows, fewer than the N*OH*OW = 9 windows of shape",
    ),
    (
        "cp.col2im(np.ones((9, 7)), (1, 4, 4, 2), 2, 2)",
        "cols has 7 columns, fewer than the kh*kw*C = 8 of a window",
    ),
    (
        "cp.col2im(np.ones((9, 8)).T, (1, 4, 4, 2), 2, 2)",
        "cols has 8 rows, fewer than the N*OH*OW = 9 windows of shape",
    ),
    (
        "cp.col2im(np.ones((9, 8)), (1, 4, 4, 2), 2, 2, 1, 2**30)",
        "pad = 1073741824 is too large: 2*pad must fit in a 32-bit integer",
    ),
    (
        "cp.col2im(np.ones((9, 8)), (1, 2**63 - 1, 4, 2), 2, 2, 1, 1)",
        "H + 2*pad does not fit in a 64-bit integer",
    ),
    (f"cp.maxpool_forward({X4}, 2, 0)", "stride must be at least 1, got 0"),
    (f"cp.maxpool_forward({X4}, 0, 1)", "k must be at least 1, got 0"),
    # (4 - 5) // 2 truncates to 0: one window row would reach past the image.
    (f"cp.maxpool_forward({X4}, 5, 2)", "k = 5 is larger than the image: H is 4"),
    ("cp.maxpool_forward(np.ones((1, 5, 4, 2)), 5, 2)", "k = 5 is larger than the image: W is 4"),
    (f"cp.maxpool_backward({G2}, {A2}, (1, 4, 4, 2), 0, 2)", "k must be at least 1, got 0"),
    (f"cp.maxpool_backward({G2}, {A2}, (1, 4, 4, 2), 2, 0)", "stride must be at least 1, got 0"),
    (
        f"cp.maxpool_backward({G2}, {A2}, (1, 3, 4, 2), 2, 2)",
        "grad has 2 rows of windows; with k = 2 and stride = 2 they reach past the image height 3",
    ),
    (
        f"cp.maxpool_backward({G2}, {A2}, (1, 4, 2, 2), 2, 2)",
        "grad has 2 columns of windows; with k = 2 and stride = 2 they reach past the image width 2",
    ),
    (
        f"cp.maxpool_backward({G2}, {A2}, (1, 1, 1, 2), 2, 2)",
        "grad has 2 rows of windows; with k = 2 and stride = 2 they reach past the image height 1",
    ),
    (
        f"cp.maxpool_backward({G2}, {A2}, (2, 4, 4, 2), 2, 2)",
        "grad has size 1 along axis 0; shape needs 2",
    ),
    (
        f"cp.maxpool_backward({G2}, {A2}, (1, 4, 4, 3), 2, 2)",
        "grad has size 2 along axis 3; shape needs 3",
    ),
    (
        f"cp.maxpool_backward({G2}, {A2}[:, :1], (1, 4, 4, 2), 2, 2)",
        "argmax has size 1 along axis 1; grad and shape need 2",
    ),
    (
        f"a = {A2}; a[0, 1, 1, 1] = 4; cp.maxpool_backward({G2}, a, (1, 4, 4, 2), 2, 2)",
        "argmax[0, 1, 1, 1] = 4 is not a position in a 2 x 2 window (0 to 3)",
    ),
    (
        f"a = {A2}; a[0, 0, 1, 0] = -1; cp.maxpool_backward({G2}, a, (1, 4, 4, 2), 2, 2)",
        "argmax[0, 0, 1, 0] = -1 is not a position in a 2 x 2 window (0 to 3)",
    ),
    (
        f"a = {A2}; a[0, 1, 0, 1] = 9; a[0, 0, 1, 1] = 7; cp.maxpool_backward({G2}, a, (1, 4, 4, 2), 2, 2)",
        "argmax[0, 0, 1, 1] = 7 is not a position in a 2 x 2 window (0 to 3)",
    ),
    # NumPy's refusal of negative sizes comes before the window checks.
    ("cp.col2im(np.ones((9, 8)), (-1, 4, 4, 2), 0, 2)", "negative dimensions are not allowed"),
    (
        "cp.col2im(np.ones((9, 8)), (1, 4, 4, 2), 0, 2, 1, -3)",
        "negative dimensions are not allowed",
    ),
    (
        f"cp.maxpool_backward({G2}, {A2}, (1, 4, 4, -2), 0, 0)",
        "negative dimensions are not allowed",
    ),
    # The array checks come before everything else.
    (
        "cp.maxpool_forward(np.ones((1, 4, 4, 2), np.float32), 0, 0)",
        "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'",
    ),
]


@pytest.mark.parametrize("statement, message", REFUSALS)
def test_refusals(child, statement, message):
    out = child(f"""
        import numpy as np
        from veldra.accel import _convpool as cp
        try:
            {statement}
        except ValueError as e:
            print(e)
    """)
    assert out == message + "\n"


BACKWARD = "cp.maxpool_backward(np.ones((2, 3, 3, 3)), np.zeros((2, 3, 3, 3), np.intp), (2, 4, 4, 3), 2, 1)"


@pytest.mark.parametrize(
    "name, stand_in, statement, message",
    [
        (
            "pad",
            "lambda a, widths, mode: a",
            "cp.im2col(np.ones((2, 4, 4, 3)), 2, 2, 1, 1)",
            "np.pad returned an array of shape (2, 4, 4, 3), expected (2, 6, 6, 3)",
        ),
        (
            "empty",
            "lambda shape, dtype: np.empty((1, 1), dtype)",
            "cp.im2col(np.ones((2, 4, 4, 3)), 2, 2, 1, 1)",
            "np.empty returned an array of shape (1, 1), expected (50, 12)",
        ),
        (
            "zeros",
            "lambda shape, dtype: np.zeros((1, 1, 1, 1))",
            "cp.col2im(np.ones((50, 12)), (2, 4, 4, 3), 2, 2, 1, 1)",
            "np.zeros returned an array of shape (1, 1, 1, 1), expected (2, 6, 6, 3)",
        ),
        (
            "empty",
            "lambda shape, dtype: np.empty((1, 1, 1, 1), dtype)",
            "cp.maxpool_forward(np.ones((2, 4, 4, 3)), 2, 1)",
            "np.empty returned an array of shape (1, 1, 1, 1), expected (2, 3, 3, 3)",
        ),
        (
            "ascontiguousarray",
            "lambda a, dtype: np.zeros((1, 1, 1, 1), dtype)",
            "cp.maxpool_forward(np.ones((2, 4, 4, 3)), 2, 1)",
            "np.ascontiguousarray returned an array of shape (1, 1, 1, 1), expected (2, 4, 4, 3)",
        ),
        (
            "zeros",
            "lambda shape, dtype: np.zeros((1, 1, 1, 1))",
            BACKWARD,
            "np.zeros returned an array of shape (1, 1, 1, 1), expected (2, 4, 4, 3)",
        ),
        (
            "ascontiguousarray",
            "lambda a, dtype: np.zeros((1, 1, 1, 1), dtype)",
            BACKWARD,
            "np.ascontiguousarray returned an array of shape (1, 1, 1, 1), expected (2, 3, 3, 3)",
        ),
    ],
)
def test_numpy_results_of_another_shape_are_refused(child, name, stand_in, statement, message):
    """Whatever `np` is bound to, the loops stay inside the arrays it returns."""
    out = child(f"""
        import numpy as np
        from veldra.accel import _convpool as cp

        class Shim:
            def __getattr__(self, name):
                return getattr(np, name)

        cp.np = Shim()
        cp.np.{name} = {stand_in}
        try:
            {statement}
        except ValueError as e:
            print(e)
    """)
    assert out == message + "\n"


def test_failed_numpy_c_api_import(child):
    out = child("""
        import sys, types
        import numpy
        sys.modules["numpy._core._multiarray_umath"] = types.ModuleType("numpy._core._multiarray_umath")
        try:
            import veldra.accel._convpool
        except ImportError as e:
            print(e, type(e.__context__).__name__, sep="|")
    """)
    assert out == "numpy._core.multiarray failed to import|AttributeError\n"
