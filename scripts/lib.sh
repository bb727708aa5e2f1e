# The steps the scripts share. Sourced, never run, by a script that has
# changed to the root of the repository:  . scripts/lib.sh
# Defines functions only. Times given with a step were measured on the
# machine of the README's figures.
# shellcheck shell=bash

# Says what comes next: one line per step, so that a long one is never silent.
step() { printf '== %s\n' "$*"; }

# Whether the interpreter $1 exists and is CPython 3.13.
is_python313() {
  [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null
}

# venv313 DIR: makes DIR a venv of CPython 3.13 with a current pip. A venv
# of 3.13 already there is kept (and the packages in it); anything else in
# DIR is removed first. fresh_venv DIR always starts from nothing.
venv313() {
  local dir="$1" python
  if ! is_python313 "$dir/bin/python"; then
    python="$(scripts/python313)"
    rm -rf -- "$dir"
    "$python" -m venv "$dir"
  fi
  "$dir/bin/python" -m pip install --quiet --upgrade pip
}
fresh_venv() {
  rm -rf -- "$1"
  venv313 "$1"
}

# install_package VENV EXTRAS [PIP_OPTION...]: builds the working tree and
# installs it into VENV with the extras (e.g. test,dask) and what they need.
# pip builds and reinstalls a project given as a directory every time, at
# the same version too, so VENV then holds what the tree holds now. Options
# such as -C build-dir=... go to the build.
install_package() {
  local venv="$1" extras="$2"
  shift 2
  "$venv/bin/python" -m pip install --quiet "$@" ".[$extras]"
}

# runtime_list NAME: the names in the tuple NAME of veldra/accel/_runtime.py,
# the package's one list of them (MODULES: the extension modules;
# ARRAY_KERNEL_MODULES: those built on the frame; LEVELS: the instruction-set
# levels, lowest first), on one line, as the build reads them too. Use as
#   list="$(runtime_list MODULES)" && read -ra modules <<<"$list"
# so that a failure stops the script.
runtime_list() {
  local python
  python="$(scripts/python313)"
  "$python" cmake/runtime_list.py "$1"
}

# isa_levels: the levels of LEVELS that this processor runs, lowest first, on
# one line (veldra/accel/_runtime.py's processor_levels, from the source tree).
isa_levels() {
  local python
  python="$(scripts/python313)"
  PYTHONPATH="$PWD" "$python" -c \
    'from veldra.accel._runtime import processor_levels; print(*processor_levels())'
}

# native_tests VENV DIR [CTEST_ARG...]: builds the native test programs of
# tests/native under the modules' own compile options (the root
# CMakeLists.txt with VELDRA_NATIVE_TESTS=ON; CMake options from the array
# native_options, e.g. -DVELDRA_MAX_ISA=x86-64-v3) into DIR with the CMake
# and pybind11 of VENV (installed there if missing), and runs them
# (CTEST_ARG, e.g. -R check_simd, picks).
native_tests() {
  local venv="$1" dir="$2" py
  shift 2
  py="$venv/bin/python"
  "$py" -m pip install --quiet "cmake>=3.21" pybind11
  "$venv/bin/cmake" -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELDRA_NATIVE_TESTS=ON \
    -DVELDRA_WERROR=ON -DPython_EXECUTABLE="$PWD/$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" \
    ${native_options[@]+"${native_options[@]}"} >/dev/null
  "$venv/bin/cmake" --build "$dir" --target native_tests -j 2
  "$venv/bin/ctest" --test-dir "$dir" --output-on-failure "$@"
}

# check_installed VENV: checks the package installed in VENV, from tests/
# so that it is imported from there and never from the source tree: the type
# stubs against the modules (stubtest), and the whole package with a typed
# use of every function (tests/typecheck/usage.py) under mypy --strict.
check_installed() {
  local python list modules
  python="$(cd "$1" && pwd)/bin/python"
  list="$(runtime_list MODULES)"
  read -ra modules <<<"$list"
  step "checking the type stubs and the typed example (about 10 s)"
  (
    cd tests || exit
    "$python" -m mypy.stubtest "${modules[@]/#/veldra.accel.}"
    "$python" -m mypy --strict --cache-dir=/dev/null -m typecheck.usage -p veldra
  )
}

# run_tests VENV [PYTEST_ARG...]: the test suite against the package
# installed in VENV, from tests/.
run_tests() {
  local python
  python="$(cd "$1" && pwd)/bin/python"
  shift
  (cd tests && "$python" -m pytest -q -p no:cacheprovider "$@")
}
