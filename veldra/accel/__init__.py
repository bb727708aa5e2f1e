"""Accelerated kernels: pairwise distances, k-d tree search, convolution
helpers and decision-tree split search, each in its own extension module."""
