"""The soak of the whole program; bench/soak.py runs it."""
