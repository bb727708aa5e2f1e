"""Max-pooling backward of torch's CPU kernel, one thread, channels-last: the
peer of maxpool_backward in bench_convpool.py. torch does not install on the
package's Python here, so this runs in its own interpreter (e.g. a Python
3.11 venv with `pip install torch==2.13.0`) and prints best-of times in ms:

    python torch_pool.py
"""

import time

import torch

POOL = [((64, 32, 32, 16), 2, 2), ((64, 32, 32, 16), 3, 1)]


def main() -> None:
    torch.set_num_threads(1)
    gen = torch.Generator().manual_seed(0)
    for shape, k, stride in POOL:
        X = torch.randn(shape, generator=gen, dtype=torch.float64).permute(0, 3, 1, 2)
        out, idx = torch.nn.functional.max_pool2d(X, k, stride, return_indices=True)
        grad = torch.randn(out.shape, generator=gen, dtype=torch.float64)
        grad = grad.contiguous(memory_format=torch.channels_last)
        backward = torch.ops.aten.max_pool2d_with_indices_backward
        best = float("inf")
        for _ in range(15):
            t0 = time.perf_counter()
            backward(grad, X, [k, k], [stride, stride], [0, 0], [1, 1], False, idx)
            best = min(best, time.perf_counter() - t0)
        print(f"maxpool_backward {shape} k={k} s={stride}: torch {best * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
