import numpy as np

from veldra.accel import _pairmetric


def main() -> None:
    rng = np.random.default_rng(0)
    X = rng.standard_normal((4, 3))
    Y = rng.standard_normal((3, 3))
    print("X rows:", X.shape[0], "Y rows:", Y.shape[0], "features:", X.shape[1])
    for name in (
        "pairwise_squared_euclidean",
        "pairwise_distances",
        "pairwise_manhattan_distances",
    ):
        out = getattr(_pairmetric, name)(X, Y)
        print(f"{name}:")
        print(np.array2string(out, precision=4))
