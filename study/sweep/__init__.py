"""rowdot-sweep, the scaling study, as a package of one job per module:
cli (the command line), launch (starting the programs), machine (its
bandwidth and what it is), runs (the study's runs in order), stats (the
summary), figures, page (index.html, from page.html), outfolder (--out and
the result files), staging (interrupts held, files put in place at once) and
main (one study, from the command line to the last word). Started by
scripts/sweep.py in a checkout, and as rowdot-sweep built and installed
(study/rowdot-sweep.py), both through main.entry; the tests take each name
from the module that defines it."""
