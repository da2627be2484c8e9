"""rowdot-sweep, the scaling study, as a package of one job per module:
cli (the command line), launch (starting the programs), machine (its
bandwidth and what it is), runs (the study's runs in order), stats (the
summary), figures, page (index.html, from page.html), outfolder (--out and
the result files), staging (interrupts held, files put in place at once) and
main (one study, from the command line to the last word). Started by
scripts/sweep.py in a checkout, and as rowdot-sweep built and installed
(study/rowdot-sweep.py).

The names below are those the tests use, whichever module holds them, so
that moving a function between modules changes no test."""
from .common import FIGURES, PROGRAMS, SCHEMA, SCHEMA_VERSION, STAT_KEYS, STUDY_FILES, SUMMARY_FIELDS, Refusal
from .figures import (cost_figure, plot_cost, plot_scaling, plot_speedup, pyplot, readable_log_axis, scaling_figure,
                      series_style, speedup_figure)
from .launch import check_ranks, failure_line, launcher_command, mpi_family, parse_timing
from .machine import machine_reference, references_next_to
from .outfolder import check_out, check_room, room_in, write_csv
from .page import cell, write_index
from .staging import Staging
from .stats import label, summarize, summary_line

__all__ = ["FIGURES", "PROGRAMS", "SCHEMA", "SCHEMA_VERSION", "STAT_KEYS", "STUDY_FILES", "SUMMARY_FIELDS", "Refusal",
           "cost_figure", "plot_cost", "plot_scaling", "plot_speedup", "pyplot", "readable_log_axis", "scaling_figure",
           "series_style", "speedup_figure", "check_ranks", "failure_line", "launcher_command", "mpi_family",
           "parse_timing", "machine_reference", "references_next_to", "check_out", "check_room", "room_in",
           "write_csv", "cell", "write_index", "Staging", "label", "summarize", "summary_line"]
