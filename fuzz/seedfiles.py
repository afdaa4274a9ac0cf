"""Writes a corpus script's seeds, one file per seed, into the folder given on the command line
or into the script's default folder beside it."""
import os
import sys


def write(seeds, default_folder):
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), default_folder)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
