"""veldra: machine learning with accelerated kernels."""
