"""veldra: machine learning with accelerated kernels."""

from veldra.accel import __version__ as __version__
