import numpy as np

from veldra.accel import _splitscan


def main() -> None:
    rng = np.random.default_rng(0)
    n, m = 12, 3
    X = np.round(rng.standard_normal((n, m)), 1)
    print("node of", n, "samples and", m, "features; labels mostly follow feature 1")
    y = np.where(X[:, 1] > 0.2, 7, -1)
    y[:2] = 3  # two samples of a third class
    print("labels:", y.tolist())
    for leaf in (1, 3, 7):
        print(
            f"classifier, min_samples_leaf={leaf}:", _splitscan._best_split_classifier(X, y, leaf)
        )
    t = 2.0 * X[:, 0] + 0.1 * rng.standard_normal(n)
    print("targets follow feature 0:", np.array2string(t, precision=2))
    for leaf in (1, 4):
        print(f"regressor, min_samples_leaf={leaf}:", _splitscan._best_split_regressor(X, t, leaf))
    print("pure node:", _splitscan._best_split_classifier(X, np.full(n, 5), 1))
