"""im2col, col2im and max-pooling against the NumPy references that the tests
compare with (tests/convpool_reference.py; and PyTorch's unfold, fold and
max_pool2d when PyTorch is importable), single-threaded, same process.

Every ratio is a speed-up, the other's time over ours. For each workload: our
time, the bytes moved per second, our speed-up over a plain np.copyto of the
same number of bytes into a reused buffer (a yardstick of memory speed, not a
bound: the copy reads all it writes), over the floor (writing new arrays of
the results' sizes, which the kernel must do itself: never above 1x) and over
the NumPy reference. Bytes moved: the column matrix for im2col (written) and
col2im (read); input plus outputs for the pooling passes. The last column
compares our result with the reference, which adds in the kernels' order:
every result must be identical.

PyTorch does not install on this package's Python here; torch_pool.py times
its max-pooling backward in a Python that has it. Measured maxpool_backward
(speed-up over torch 2.13 one thread, channels-last (64, 32, 32, 16),
2026-12-18, Xeon 2.0 GHz shared with other jobs, best of 15 in alternating
processes, 8 runs): k=2 s=2 1.8x (best times), 1.2-1.7x (typical); k=3 s=1
1.2x (best times), 1.05-1.1x (typical).
"""

import numpy as np

from veldra.accel import _convpool as cp

from common import interleaved, record, speedup
from convpool_reference import col2im_ref, im2col_ref, pool_ref, unpool_ref

try:
    import torch
except ImportError:
    torch = None

CONV = [((64, 32, 32, 16), 3, 1, 1), ((16, 64, 64, 3), 5, 2, 2)]
POOL = [((64, 32, 32, 16), 2, 2), ((64, 32, 32, 16), 3, 1)]


def compare(ours, ref):
    if np.array_equal(ours, ref):
        return "identical"
    return f"max |diff| {np.max(np.abs(ours - ref)):.1e}"


def row(label, case, nbytes, t, extra=""):
    # The copy is a yardstick for the table, neither a peer nor a floor.
    record(label, case, {k: v for k, v in t.items() if k != "copy"}, floors=["fresh result"])
    ours = t["ours"]
    print(
        f"{label:>18} {case:>26} {ours * 1e3:8.2f} {nbytes / ours / 1e9:7.2f}"
        f" {t['copy'] * 1e3:8.2f} {speedup(t['copy'], ours):>14}"
        f" {speedup(t['fresh result'], ours):>14} {t['numpy'] * 1e3:9.2f}"
        f" {speedup(t['numpy'], ours):>12}"
        f" {speedup(t['torch'], ours) if 'torch' in t else '':>14}  {extra}"
    )


def copy_of(nbytes):
    src = np.ones(nbytes // 8)
    dst = np.empty_like(src)
    return lambda: np.copyto(dst, src)


def padded(image):
    """The array that col2im writes: its padded buffer, of which it returns a view."""
    return image if image.base is None else image.base


def fresh_result(*results):
    """New arrays of the results' sizes, each written once (new pages on every
    call): what returning fresh results costs at the least."""
    sizes = [r.size for r in results]
    return lambda: [np.full(size, 1.0) for size in sizes]


def main() -> None:
    rng = np.random.default_rng(0)
    print(
        "im2col, col2im and max-pooling vs np.copyto and NumPy references"
        + ("" if torch is not None else " (PyTorch not importable)")
    )
    print(
        f"{'function':>18} {'(N, H, W, C) k s p':>26} {'ours ms':>8} {'GB/s':>7} {'copy ms':>8}"
        f" {'vs copy':>14} {'vs floor':>14} {'numpy ms':>9} {'vs numpy':>12} {'vs torch':>14}"
        "  result"
    )
    if torch is not None:
        torch.set_num_threads(1)
    for shape, k, stride, pad in CONV:
        X = rng.standard_normal(shape)
        case = f"{shape} {k} {stride} {pad}"
        cols, OH, OW = cp.im2col(X, k, k, stride, pad)
        funcs = {
            "ours": lambda: cp.im2col(X, k, k, stride, pad),
            "copy": copy_of(cols.nbytes),
            "fresh result": fresh_result(cols),
            "numpy": lambda: im2col_ref(X, k, k, stride, pad),
        }
        if torch is not None:
            Xt = torch.from_numpy(X).permute(0, 3, 1, 2)
            funcs["torch"] = lambda: torch.nn.functional.unfold(Xt, k, padding=pad, stride=stride)
        row(
            "im2col",
            case,
            cols.nbytes,
            interleaved(funcs),
            compare(cols, im2col_ref(X, k, k, stride, pad)[0]),
        )

        G = rng.standard_normal(cols.shape)
        funcs = {
            "ours": lambda: cp.col2im(G, shape, k, k, stride, pad),
            "copy": copy_of(G.nbytes),
            # The result is a view of its padded buffer: that is what is written.
            "fresh result": fresh_result(padded(cp.col2im(G, shape, k, k, stride, pad))),
            "numpy": lambda: col2im_ref(G, shape, k, k, stride, pad),
        }
        if torch is not None:
            Gt = torch.from_numpy(G.reshape(shape[0], OH * OW, k, k, shape[3])).permute(
                0, 4, 2, 3, 1
            )
            Gt = Gt.reshape(shape[0], shape[3] * k * k, OH * OW)
            funcs["torch"] = lambda: torch.nn.functional.fold(
                Gt, shape[1:3], k, padding=pad, stride=stride
            )
        row(
            "col2im",
            case,
            G.nbytes,
            interleaved(funcs),
            compare(
                cp.col2im(G, shape, k, k, stride, pad), col2im_ref(G, shape, k, k, stride, pad)
            ),
        )

    for shape, k, stride in POOL:
        X = rng.standard_normal(shape)
        case = f"{shape} {k} {stride}"
        out, argmax = cp.maxpool_forward(X, k, stride)
        nbytes = X.nbytes + out.nbytes + argmax.nbytes
        funcs = {
            "ours": lambda: cp.maxpool_forward(X, k, stride),
            "copy": copy_of(nbytes),
            "fresh result": fresh_result(out, argmax),
            "numpy": lambda: pool_ref(X, k, stride),
        }
        if torch is not None:
            Xt = torch.from_numpy(X).permute(0, 3, 1, 2)
            funcs["torch"] = lambda: torch.nn.functional.max_pool2d(
                Xt, k, stride, return_indices=True
            )
        ref_out, ref_arg = pool_ref(X, k, stride)
        same = (
            "identical"
            if np.array_equal(out, ref_out) and np.array_equal(argmax, ref_arg)
            else "DIFFERENT"
        )
        row("maxpool_forward", case, nbytes, interleaved(funcs), same)

        grad = rng.standard_normal(out.shape)
        nbytes = grad.nbytes + argmax.nbytes + X.nbytes
        funcs = {
            "ours": lambda: cp.maxpool_backward(grad, argmax, shape, k, stride),
            "copy": copy_of(nbytes),
            "fresh result": fresh_result(X),
            "numpy": lambda: unpool_ref(grad, argmax, shape, k, stride),
        }
        row(
            "maxpool_backward",
            case,
            nbytes,
            interleaved(funcs),
            compare(
                cp.maxpool_backward(grad, argmax, shape, k, stride),
                unpool_ref(grad, argmax, shape, k, stride),
            ),
        )


if __name__ == "__main__":
    main()
