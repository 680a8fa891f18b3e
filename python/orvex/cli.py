"""The `orvex` command line.

Exit codes: 0 success, 1 failure (the message goes to standard error, without a traceback), 2 usage error
(argparse's convention).
"""

from __future__ import annotations

import argparse
import os
import sys

from . import __version__


def _positive_float(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def _size(text: str) -> int:
    value = int(text)
    if value < 8:
        raise argparse.ArgumentTypeError(f"must be at least 8, got {text}")
    return value


def _parser() -> argparse.ArgumentParser:
    from .phantom import PROTOCOLS

    parser = argparse.ArgumentParser(
        prog="orvex", description="Water-fat separation with R2* and field-map estimation for "
                                  "chemical-shift-encoded MRI.")
    parser.add_argument("--version", action="version", version=f"orvex {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    demo = commands.add_parser(
        "demo", help="fit a synthetic slice with known truth and print the accuracy and time",
        description="Generate the synthetic abdominal slice (known water, fat, R2* and field map), fit "
                    "it pixel by pixel with the complex model from perturbed starting maps, and print "
                    "the errors against the truth (PDFF in percentage points, R2* in 1/s, field map in "
                    "Hz) and the time taken.")
    demo.add_argument("--size", type=_size, default=128, metavar="N",
                      help="slice of N x N pixels (default: %(default)s)")
    demo.add_argument("--protocol", choices=list(PROTOCOLS), default="3t_6echo",
                      help="acquisition: 3 T with 6 echoes or 1.5 T with 3 echoes (default: %(default)s)")
    demo.add_argument("--snr", type=_positive_float, default=30.0,
                      help="signal of unit proton density over the noise standard deviation per real and "
                           "imaginary part (default: %(default)s)")
    demo.add_argument("--seed", type=int, default=0, help="seed of the noise (default: %(default)s)")
    return parser


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)  # exits with 2 on a usage error
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        if args.command == "demo":
            from . import demo

            demo.run((args.size, args.size), protocol=args.protocol, snr=args.snr, seed=args.seed)
    except BrokenPipeError:
        # The reader of standard output went away (e.g. `orvex demo | head`): stop quietly, and keep Python
        # from reporting the same broken pipe again when it flushes standard output at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (ValueError, TypeError, RuntimeError, MemoryError, OSError, NotImplementedError) as error:
        print(f"orvex: error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
