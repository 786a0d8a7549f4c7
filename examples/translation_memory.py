"""A translation memory in PostgreSQL: load a document, then look up translations.

The database is named by the environment variable MOVRA_PG_URI, a libpq connection
string such as "postgresql://user:password@localhost/memory"; it needs the pg_trgm,
pgcrypto and btree_gin extensions (the role must be allowed to create them, or they are
there already).
"""

import os

from _paths import SAMPLES

import movra

memory = movra.database.connect_sync(os.environ["MOVRA_PG_URI"])
try:
    memory.setup_sync()  # creates or migrates the schema; safe to run every time
    glossary = movra.parse.tmx(SAMPLES / "glossary.tmx", progress=False)
    stats = memory.load_sync(glossary, project="demo", progress=False)
    print(stats)

    # In-context, exact and fuzzy matches, best first. Placeholders do not count in
    # the comparison, and a translation comes back with the query's own ones.
    for query in ("Hello, {user}!", "Terms and conditions"):
        for match in memory.match_sync(
            source=query, source_locale="en-US", target_locale="de-DE", threshold=0.5
        ):
            print(f"{query!r}: {match.kind} {match.score:.2f} {match.translation!r}")
finally:
    memory.close_sync()
