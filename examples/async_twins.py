"""The asynchronous twins: the same calls under `movra.async_`, reading and writing in
worker threads so the event loop stays free."""

import asyncio

from _paths import OUT, SAMPLES

import movra


async def main() -> None:
    # A one-call conversion and a write, awaited.
    await movra.async_.convert.tmx_to_xliff(
        SAMPLES / "glossary.tmx", OUT / "glossary.fr.xlf", target_language="fr-FR"
    )
    document = movra.parse.po(SAMPLES / "app.po", "en", "de", progress=False)
    await movra.async_.write.xliff(document, OUT / "app.de.xlf")

    # The units of a file as an asynchronous iterator of (unit id, Data) pairs.
    async for unit_id, data in movra.async_.parse.xliff(OUT / "glossary.fr.xlf"):
        translations = {locale: target.text for locale, target in data.targets.items()}
        print(f"{unit_id}: {data.source!r} {translations}")


asyncio.run(main())
