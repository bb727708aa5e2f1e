# Records how the modules were built, as veldra/accel/_build_info.py in the
# wheel: package version, the NumPy and pybind11 the build ran against, the
# compiler and the build options. `python -m veldra.accel` prints it.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import numpy, pybind11; print(numpy.__version__); print(pybind11.__version__)"
  OUTPUT_VARIABLE _veldra_versions OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _veldra_versions "${_veldra_versions}")
list(GET _veldra_versions 0 VELDRA_BUILT_NUMPY)
list(GET _veldra_versions 1 VELDRA_BUILT_PYBIND11)
# Set by scikit-build-core; a plain CMake build has no package version.
if(NOT DEFINED SKBUILD_PROJECT_VERSION_FULL)
  set(SKBUILD_PROJECT_VERSION_FULL "")
endif()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/_build_info.py" @ONLY CONTENT [=[
"""How this copy of the modules was built (written by the build)."""

version = "@SKBUILD_PROJECT_VERSION_FULL@"
python = "@Python_VERSION@"
numpy = "@VELDRA_BUILT_NUMPY@"
pybind11 = "@VELDRA_BUILT_PYBIND11@"
compiler = "@CMAKE_CXX_COMPILER_ID@ @CMAKE_CXX_COMPILER_VERSION@"
build_type = "@CMAKE_BUILD_TYPE@"
options = {
    "VELDRA_SANITIZE": "@VELDRA_SANITIZE@",
    "VELDRA_PLAIN_POW": "@VELDRA_PLAIN_POW@",
    "VELDRA_WERROR": "@VELDRA_WERROR@",
    "VELDRA_MAX_ISA": "@VELDRA_MAX_ISA@",
}
]=])
install(FILES "${CMAKE_BINARY_DIR}/_build_info.py" DESTINATION veldra/accel)
