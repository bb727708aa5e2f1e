"""What the learners (`veldra.tree`, `veldra.neighbors`) need beyond the
kernels: scikit-learn, which the ``learn`` extra installs."""


def require_scikit_learn(package: str) -> None:
    """Raises ImportError naming the extra when scikit-learn is missing."""
    try:
        import sklearn  # type: ignore[import-untyped]  # noqa: F401
    except ImportError as exc:
        raise ImportError(
            f'{package} needs scikit-learn, which is not installed: pip install "veldra[learn]"'
        ) from exc
