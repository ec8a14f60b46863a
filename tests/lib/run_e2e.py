"""Runs one end-to-end script with every program output checked against the
protocol's schemas (protocol_check.py): python3 run_e2e.py script.py [args]."""
import os
import runpy
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol_check  # noqa: E402

protocol_check.install()
script = os.path.abspath(sys.argv[1])
sys.argv = sys.argv[1:]
sys.path.insert(0, os.path.dirname(script))
runpy.run_path(script, run_name="__main__")
