"""Nearest neighbours with the k-d tree index of veldra.accel._knnindex."""

import numpy as np

from veldra.accel._knnindex import KnnIndex


def main() -> None:
    rng = np.random.default_rng(42)
    points = rng.random((1000, 3))
    queries = np.vstack([points[[0, 500]], rng.random((2, 3))])
    index = KnnIndex(points)
    idx, dst = index.query(queries, 3)
    print(f"KnnIndex over {len(points)} points in 3-d, 3 nearest of {len(queries)} queries")
    for q, row_idx, row_dst in zip(queries, idx, dst):
        pairs = ", ".join(f"{i} ({s:.5f})" for i, s in zip(row_idx, row_dst))
        print(f"  query {np.round(q, 3)}: rows {pairs}  [squared distances]")
    print(
        "query equal to stored rows 0 and 500 finds them first:",
        idx[0, 0] == 0 and idx[1, 0] == 500 and dst[0, 0] == 0.0,
    )
