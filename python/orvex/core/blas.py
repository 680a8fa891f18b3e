"""One BLAS thread around the package's own numpy matrix products.

numpy hands matrix products (``@``, ``einsum`` with BLAS, ``linalg``) to its BLAS, which by default starts
a thread per core and, after a product, keeps those threads spinning for a while in case another comes.
The package's products are small (echo-sized inner dimensions) and run next to the library's own threads:
spinning BLAS threads then take the cores the library's call was given (one slice of 8 echoes on 2
threads gains 1.0-1.1x instead of 1.8x). `one_blas_thread` holds BLAS to the calling thread while the
decorated function runs and restores the caller's setting afterwards; the products give the same values
on one thread (their order of additions does not depend on BLAS's thread count for these sizes, and the
package's results are checked against tolerances, not bits, where BLAS enters).

threadpoolctl is imported at the first call, so that importing the package loads neither it nor numpy.
"""

from __future__ import annotations

import functools
import threading

_controller = None
_controller_lock = threading.Lock()


def _blas_controller():
    """The process's threadpoolctl controller, made once (it inspects the loaded libraries)."""
    global _controller
    with _controller_lock:
        if _controller is None:
            from threadpoolctl import ThreadpoolController

            _controller = ThreadpoolController()
        return _controller


def one_blas_thread(function):
    """`function` with BLAS held to one thread while it runs (module description)."""
    @functools.wraps(function)
    def limited(*arguments, **keywords):
        with _blas_controller().limit(limits=1, user_api="blas"):
            return function(*arguments, **keywords)

    return limited
