"""Writers of every output format.

Staged: the writer modules are imported by their own dotted names until every
one of them exists; then this initialiser loads them all.
"""
