"""What movra does so far, on the bundled sample files."""

from movra import _movra_native


def main() -> None:
    print(f"native codec {_movra_native.backend_version()}")


if __name__ == "__main__":
    main()
