import typing

import numpy
import numpy.typing

# The instruction-set level the module was compiled for: it has no run-time
# dispatch ("baseline", "x86-64-v3" or "x86-64-v4").
__simd_level__: str

# X as a KnnIndex keeps it (C-contiguous float64, aligned), after every check
# the constructor makes; for the package's own use.
def _check_points(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /
) -> numpy.typing.NDArray[numpy.float64]: ...

# The binding library's metaclass of every bound class.
class _BoundClassType(type): ...

class KnnIndex(metaclass=_BoundClassType):
    def __init__(
        self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /
    ) -> None: ...
    def query(
        self,
        arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
        arg1: typing.SupportsInt | typing.SupportsIndex,
        /,
    ) -> tuple[numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.float64]]: ...
