"""The split search written out step by step in Python (Python floats are
the same IEEE binary64 arithmetic), the reference that the split-search
tests and the fuzz suite compare with bit for bit."""

import numpy as np

NONE3 = (None, None, None)


def _scan(X, msl, moved, score, argsort):
    """The common scan: `moved(k)` moves row k left and returns left_n;
    `score(left_n)` scores the current candidate."""
    n, m = X.shape
    best = (-1, 0.0, 1e308)
    for j in range(m):
        order = argsort(X[:, j])
        moved(None)  # reset
        for i in range(n - 1):
            left_n = moved(int(order[i]))
            cur, nxt = float(X[order[i], j]), float(X[order[i + 1], j])
            if cur == nxt:
                continue
            right_n = float(n) - left_n
            if left_n < msl or right_n < msl:
                continue
            s = score(left_n, right_n)
            if s < best[2]:
                best = (j, (cur + nxt) * 0.5, float(s))
    return NONE3 if best[0] == -1 else best


def ref_classifier(X, y, msl, argsort=np.argsort):
    n = X.shape[0]
    classes = np.unique(y)
    idx = {int(c): i for i, c in enumerate(classes)}
    K = len(classes)
    total = [0.0] * K
    for i in range(n):
        total[idx[int(y[i])]] += 1.0
    total_sum = np.float64(n)  # n = 0 divides as IEEE arithmetic does
    base = 1.0
    for c in range(K):
        q = total[c] / total_sum
        base = base - q * q
    if base < 1e-15:
        return NONE3
    left = [0.0] * K
    state = [0.0]

    def moved(k):
        if k is None:
            left[:] = [0.0] * K
            state[0] = 0.0
        else:
            left[idx[int(y[k])]] += 1.0
            state[0] += 1.0
        return state[0]

    def score(left_n, right_n):
        lg = 1.0
        for c in range(K):
            q = left[c] / left_n
            lg = lg - q * q
        rg = 1.0
        for c in range(K):
            q = (total[c] - left[c]) / right_n
            rg = rg - q * q
        return (left_n / total_sum) * lg + (right_n / total_sum) * rg

    return _scan(X, msl, moved, score, argsort)


def ref_regressor(X, y, msl, argsort=np.argsort):
    n = X.shape[0]
    ts = ts2 = 0.0
    for i in range(n):
        v = float(y[i])
        ts = ts + v
        ts2 = ts2 + v * v
    tn = np.float64(n)  # n = 0 divides as IEEE arithmetic does
    if ts2 / tn - (ts / tn) * (ts / tn) < 1e-15:
        return NONE3
    st = [0.0, 0.0, 0.0]

    def moved(k):
        if k is None:
            st[:] = [0.0, 0.0, 0.0]
        else:
            v = float(y[k])
            st[0] = st[0] + v
            st[1] = st[1] + v * v
            st[2] = st[2] + 1.0
        return st[2]

    def score(left_n, right_n):
        ls, ls2 = st[0], st[1]
        rs, rs2 = ts - ls, ts2 - ls2
        lv = ls2 / left_n - (ls / left_n) * (ls / left_n)
        rv = rs2 / right_n - (rs / right_n) * (rs / right_n)
        return (left_n / tn) * lv + (right_n / tn) * rv

    return _scan(X, msl, moved, score, argsort)
