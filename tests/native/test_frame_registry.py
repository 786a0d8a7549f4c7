"""The unit-id registry: duplicate suffixes, the in-memory tier and the disk tier."""

import os
import subprocess
import sys

import pytest

# A disk slot: the id's hash and its record's offset in the key file + 1 (0: vacant).
_SLOT_BYTES = 16
# A key-file record: the id's counter and length, then its bytes.
_RECORD_HEADER = 16


def test_duplicate_suffix_sequence(testkit):
    reg = testkit.Registry()
    assert reg.register("a", 2) == (True, 2)
    assert reg.register("a", 5) == (False, 2)
    assert reg.next_suffix("a") == 2
    assert reg.next_suffix("a") == 3
    assert reg.register("a", 2) == (False, 4)
    assert reg.is_registered("a")


def test_unregistered_id(testkit):
    reg = testkit.Registry()
    with pytest.raises(FileNotFoundError, match="^unit ID is not registered$"):
        reg.next_suffix("missing")
    assert not reg.is_registered("missing")
    assert reg.size == 0


def test_ids_are_compared_byte_for_byte(testkit):
    reg = testkit.Registry()
    ids = ["", "A", "a", "é", "e\u0301"]
    for i in ids:
        assert reg.register(i, 2) == (True, 2)
    assert reg.size == len(ids)


def test_counter_overflow_leaves_the_registry_usable(testkit):
    reg = testkit.Registry()
    reg.register("x", 2**63 - 2)
    assert reg.next_suffix("x") == 2**63 - 2
    with pytest.raises(OSError, match="^unit ID suffix counter overflow$"):
        reg.next_suffix("x")
    assert reg.register("x", 0) == (False, 2**63 - 1)
    assert reg.register("y", 2) == (True, 2)


@pytest.fixture(params=["memory", "disk"])
def registry(request, testkit):
    if request.param == "memory":
        return testkit.Registry()
    reg = testkit.Registry(entry_budget=0)
    reg.register("seed", 2)
    assert reg.spilled
    return reg


def test_both_tiers_answer_alike(registry):
    for i in range(3000):
        assert registry.register(f"id-{i}", 2) == (True, 2)
    for i in range(0, 3000, 7):
        assert registry.register(f"id-{i}", 9) == (False, 2)
        assert registry.next_suffix(f"id-{i}") == 2
        assert registry.next_suffix(f"id-{i}") == 3
    assert registry.register("id-7", 2) == (False, 4)
    assert registry.register("id-8", 2) == (False, 2)
    assert not registry.is_registered("id-3000")
    with pytest.raises(FileNotFoundError):
        registry.next_suffix("nope")


@pytest.mark.parametrize("width", [1, 111, 112, 113, 200])
def test_disk_ids_read_back_answer_as_a_plain_mapping(testkit, width):
    # Far more key bytes than the write buffer holds, so that ids are read back from
    # the key file, and more repeated ids than the ids kept after a read-back; an
    # empty id shares its offset with the next one.
    reg = testkit.Registry(entry_budget=0)
    model: dict[str, int] = {}

    def check(value: str, counter: int) -> None:
        expected = (value not in model, model.setdefault(value, counter))
        assert reg.register(value, counter) == expected

    check("", 2)
    names = [f"{i:0{width}d}"[-width:] if width < 6 else f"{i:0{width}d}" for i in range(9000)]
    for name in names:
        check(name, 2)
    for round_ in range(2):
        for name in names[::-1] if round_ else names:
            check(name, 5)
            assert reg.next_suffix(name) == model[name]
            model[name] += 1
            # A longer id that was never registered.
            assert not reg.is_registered(name + "x")
    check("", 9)
    assert reg.size == len(model)


def test_spill_at_the_entry_budget(testkit):
    reg = testkit.Registry()
    assert reg.register_many("u", 16384) == 16384
    assert not reg.spilled
    assert reg.next_suffix("u5") == 2
    assert reg.register("u16384", 2) == (True, 2)
    assert reg.spilled
    assert reg.capacity == 262144
    assert reg.size == 16385
    # every earlier id answered from disk with its counter unchanged
    assert reg.register("u0", 2) == (False, 2)
    assert reg.next_suffix("u5") == 3
    assert reg.register_many("u", 16385) == 0


def test_spill_on_the_byte_budget(testkit):
    reg = testkit.Registry()
    assert reg.register("x" * (2097152 + 1), 2) == (True, 2)
    assert reg.spilled
    assert reg.capacity == 1024
    assert reg.is_registered("x" * (2097152 + 1))
    assert not reg.is_registered("x" * 2097152)


@pytest.mark.parametrize(("in_memory", "capacity"), [(4094, 8192), (4095, 65536)])
def test_spill_sizing(testkit, in_memory, capacity):
    # the byte budget is exhausted by the ids already in memory
    reg = testkit.Registry(byte_budget=in_memory * 6)
    for i in range(in_memory):
        assert reg.register(f"{i:06d}", 2) == (True, 2)
    assert not reg.spilled
    reg.register("next-id", 2)
    assert reg.spilled
    assert reg.capacity == capacity


def test_disk_table_growth(testkit):
    reg = testkit.Registry(entry_budget=0)
    reg.register_many("g", 716)
    assert reg.capacity == 1024
    reg.register("g716", 2)
    assert reg.capacity == 2048
    assert reg.size == 717
    for i in range(0, 717, 31):
        assert reg.register(f"g{i}", 7) == (False, 2)


def test_long_ids_on_disk(testkit):
    reg = testkit.Registry(entry_budget=0)
    long_a = "a" * 70000 + "1"
    long_b = "a" * 70000 + "2"
    assert reg.register(long_a, 2) == (True, 2)
    assert reg.register(long_b, 2) == (True, 2)
    assert reg.register(long_a, 2) == (False, 2)
    assert reg.register(b"\xff\x00", 2) == (True, 2)
    assert reg.register(b"\xff\x00", 3) == (False, 2)
    assert reg.register(b"", 4) == (True, 4)
    assert reg.register(b"", 2) == (False, 4)
    assert reg.next_suffix(b"") == 4


def test_failed_spill_makes_the_registry_unavailable(testkit, tmp_path, monkeypatch):
    missing = tmp_path / "gone"
    monkeypatch.setenv("TMPDIR", str(missing))
    reg = testkit.Registry(entry_budget=1)
    assert reg.register("a", 2) == (True, 2)
    with pytest.raises(FileNotFoundError) as info:
        reg.register("b", 2)
    assert info.value.errno == 2
    for call in (
        lambda: reg.register("c", 2),
        lambda: reg.next_suffix("a"),
        lambda: reg.is_registered("a"),
    ):
        with pytest.raises(OSError, match="^unit ID registry is unavailable after an I/O failure$"):
            call()


def test_registry_files_are_anonymous(testkit, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    reg = testkit.Registry(entry_budget=0)
    reg.register_many("z", 2000)
    assert reg.spilled
    assert os.listdir(tmp_path) == []


_MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & _MASK


def _siphash13(k0, k1, data):
    v = [
        k0 ^ 0x736F6D6570736575,
        k1 ^ 0x646F72616E646F6D,
        k0 ^ 0x6C7967656E657261,
        k1 ^ 0x7465646279746573,
    ]

    def sipround():
        v[0] = (v[0] + v[1]) & _MASK
        v[1] = _rotl(v[1], 13) ^ v[0]
        v[0] = _rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & _MASK
        v[3] = _rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & _MASK
        v[3] = _rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & _MASK
        v[1] = _rotl(v[1], 17) ^ v[2]
        v[2] = _rotl(v[2], 32)

    end = len(data) - len(data) % 8
    words = [int.from_bytes(data[i : i + 8], "little") for i in range(0, end, 8)]
    words.append(((len(data) & 0xFF) << 56) | int.from_bytes(data[end:], "little"))
    for m in words:
        v[3] ^= m
        sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


_KEY = (0x0706050403020100, 0x0F0E0D0C0B0A0908)


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        # published reference values (key bytes 00..0f, message bytes 00..n-1)
        pytest.param(b"", 0xABAC0158050FC4DC, id="empty"),
        pytest.param(bytes(range(1)), 0xC9F49BF37D57CA93, id="one-byte"),
    ],
)
def test_siphash13_reference_values(testkit, data, expected):
    assert testkit.siphash13(*_KEY, data) == expected


def test_siphash13_matches_the_reference_algorithm(testkit):
    for n in [*range(0, 33), 63, 64, 65, 1000]:
        data = bytes((i * 37 + 11) & 0xFF for i in range(n))
        assert testkit.siphash13(*_KEY, data) == _siphash13(*_KEY, data), n
        assert testkit.siphash13(3, 2**64 - 1, data) == _siphash13(3, 2**64 - 1, data), n


def _deleted_fds(directory):
    """The descriptors of this process open on deleted files in `directory`."""
    prefix = str(directory) + "/"
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(prefix) and target.endswith(" (deleted)"):
            yield fd


def _registry_files(directory):
    """(open descriptors, mapped sizes) of the deleted files in `directory`."""
    prefix = str(directory) + "/"
    fds = len(list(_deleted_fds(directory)))
    sizes = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if (
                len(fields) == 6
                and fields[5].startswith(prefix)
                and fields[5].rstrip().endswith("(deleted)")
            ):
                start, end = (int(x, 16) for x in fields[0].split("-"))
                sizes.append(end - start)
    return fds, sorted(sizes)


def test_disk_files_through_growth_and_release(testkit, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    reg = testkit.Registry(entry_budget=0)
    reg.register("first", 2)
    # the slot file and the key file; only the slot file is mapped, whole
    assert _registry_files(tmp_path) == (2, [1024 * _SLOT_BYTES])
    reg.register_many("g", 2000)
    assert reg.capacity == 4096
    # each growth replaced the slot file and its mapping
    assert _registry_files(tmp_path) == (2, [4096 * _SLOT_BYTES])
    assert reg.register("first", 9) == (False, 2)
    del reg
    assert _registry_files(tmp_path) == (0, [])


@pytest.mark.parametrize("length", [65535, 65536, 65537, 200000])
def test_ids_around_the_key_buffer(testkit, length):
    reg = testkit.Registry(entry_budget=0)
    small = [f"s{i}" for i in range(50)]
    for i in small:
        reg.register(i, 2)
    big = b"b" * (length - 1) + b"1"
    twin = b"b" * (length - 1) + b"2"
    assert reg.register(big, 3) == (True, 3)
    after = [f"t{i}" for i in range(50)]
    for i in after:
        reg.register(i, 2)
    assert reg.register(twin, 4) == (True, 4)
    # buffered and written-out ids alike are found by their bytes
    assert reg.register(big, 2) == (False, 3)
    assert reg.next_suffix(twin) == 4
    assert not reg.is_registered(b"b" * length)
    for i in small + after:
        assert reg.register(i, 7) == (False, 2)
    # the same ids once everything has been written out past more buffers
    reg.register_many("x" * 1000, 300)
    assert reg.register(big, 2) == (False, 3)
    assert reg.register(twin, 2) == (False, 5)
    assert reg.register("s0", 2) == (False, 2)
    assert reg.size == 50 + 50 + 2 + 300


_LIMITED = """
import importlib.util, resource, signal
spec = importlib.util.spec_from_file_location("_movra_testkit", {module!r})
tk = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tk)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
reg = tk.Registry(entry_budget={budget})
def call(f, *a):
    try:
        print(repr(f(*a)))
    except OSError as e:
        print(type(e).__name__, e.errno, e.strerror if e.errno else e.args[0])
{steps}
"""


def _run_limited(testkit, tmp_path, limit, budget, steps):
    """Runs `steps` on a fresh registry in a child process whose files may not pass `limit` bytes."""
    code = _LIMITED.format(module=testkit.__file__, limit=limit, budget=budget, steps=steps)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


_UNAVAILABLE = "OSError None unit ID registry is unavailable after an I/O failure"
_POISONED = "OSError None unit ID registry disk table is unavailable after an I/O failure"


def test_slot_file_that_cannot_be_sized_fails_the_spill(testkit, tmp_path):
    # 1024 slots need 16384 bytes
    out = _run_limited(
        testkit,
        tmp_path,
        limit=8192,
        budget=1,
        steps="call(reg.register, 'a', 2)\ncall(reg.register, 'b', 2)\n"
        "call(reg.is_registered, 'a')\ncall(reg.next_suffix, 'a')",
    )
    assert out[0] == "(True, 2)"
    assert out[1].startswith("OSError 27 ")  # EFBIG from the operating system
    assert out[2:] == [_UNAVAILABLE, _UNAVAILABLE]


def test_growth_that_cannot_size_the_new_file_poisons_the_table(testkit, tmp_path):
    # 1024 slots fit in the limit, 2048 do not
    out = _run_limited(
        testkit,
        tmp_path,
        limit=20000,
        budget=0,
        steps="call(reg.register_many, 'g', 716)\ncall(lambda: reg.capacity)\n"
        "call(reg.register, 'g716', 2)\ncall(reg.register, 'g0', 2)\ncall(reg.is_registered, 'g0')",
    )
    assert out[:2] == ["716", "1024"]
    assert out[2].startswith("OSError 27 ")
    assert out[3:] == [_POISONED, _POISONED]


def test_key_file_write_failure_poisons_the_table(testkit, tmp_path):
    out = _run_limited(
        testkit,
        tmp_path,
        limit=40000,
        budget=0,
        steps="call(reg.register, 'a', 2)\ncall(reg.register, 'k' * 70000, 2)\n"
        "call(reg.register, 'a', 2)\ncall(reg.next_suffix, 'a')",
    )
    assert out[0] == "(True, 2)"
    assert out[1].startswith("OSError 27 ")
    assert out[2:] == [_POISONED, _POISONED]


def _deleted_files(directory):
    found = []
    for fd in list(_deleted_fds(directory)):
        with open(f"/proc/self/fd/{fd}", "rb") as f:
            found.append(f.read())
    return found


@pytest.mark.parametrize("resident", [{}, {"resident_budget": 16384}], ids=["resident", "dropped"])
def test_disk_files_hold_the_slots_and_the_id_bytes(testkit, tmp_path, monkeypatch, resident):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    reg = testkit.Registry(entry_budget=100, **resident)
    ids = {f"{i:05d}-".encode() + b"k" * 90: 2 + i % 5 for i in range(3000)}
    for key, counter in ids.items():
        assert reg.register(key, counter) == (True, counter)
    capacity = reg.capacity
    assert capacity == 8192  # spilled at 101 ids, grown twice
    files = _deleted_files(tmp_path)
    assert len(files) == 2
    (slots,) = [f for f in files if len(f) == capacity * _SLOT_BYTES]
    (keys,) = [f for f in files if len(f) != capacity * _SLOT_BYTES]
    words = [int.from_bytes(slots[i : i + 8], "little") for i in range(0, len(slots), 8)]
    table = [tuple(words[i : i + 2]) for i in range(0, len(words), 2)]
    occupied = [(i, s) for i, s in enumerate(table) if s[1] != 0]
    assert len(occupied) == len(ids)
    assert all(s == (0, 0) for s in table if s[1] == 0)
    seen = set()
    for index, (hash_, offset1) in occupied:
        # linear probing: every slot from the home slot up to this one is occupied
        home = hash_ & (capacity - 1)
        assert all(
            table[j % capacity][1] != 0
            for j in range(home, index + (capacity if index < home else 0))
        )
        start = offset1 - 1 + _RECORD_HEADER
        if start <= len(keys):  # the write buffer may still hold the last ids
            counter = int.from_bytes(keys[start - 16 : start - 8], "little")
            length = int.from_bytes(keys[start - 8 : start], "little")
            key = keys[start : start + length]
            assert ids[key] == counter
            seen.add(key)
    assert len(seen) > len(ids) - 65536 // (96 + _RECORD_HEADER)


def _slot_mappings() -> dict[str, int]:
    """Resident KiB of each mapping of a registry file in this process, by address range."""
    found: dict[str, int] = {}
    current = None
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                current = fields[0] if ".movra-ids-" in line else None
            elif current is not None and fields[0] == "Rss:":
                found[current] = int(fields[1])
    return found


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps"), reason="needs /proc/self/smaps")
@pytest.mark.parametrize("budget", [65536, 1 << 20])
def test_resident_slot_pages_stay_within_the_budget(testkit, budget):
    before = set(_slot_mappings())
    reg = testkit.Registry(entry_budget=0, resident_budget=budget)

    def resident_kib() -> int:
        return sum(kib for where, kib in _slot_mappings().items() if where not in before)

    assert reg.register_many("u", 120_000) == 120_000
    assert reg.capacity * _SLOT_BYTES >= 4 * budget  # the table is far larger than the budget
    after_inserts = resident_kib()
    assert 0 < after_inserts * 1024 <= budget
    # Dropped pages come back from the file intact: every id is found with its counter.
    assert reg.register_many("u", 120_000) == 0
    assert resident_kib() * 1024 <= budget
    for key in ("u0", "u77777", "u119999"):
        assert reg.next_suffix(key) == 2
    assert reg.register_many("v", 2000) == 2000
    for key in ("u0", "u77777", "u119999"):
        assert reg.next_suffix(key) == 3
        assert reg.register(key, 9) == (False, 4)
    assert not reg.is_registered("u120000")
    assert resident_kib() * 1024 <= budget


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps"), reason="needs /proc/self/smaps")
def test_default_registries_share_one_resident_budget(testkit):
    # A writer per target locale: 32 registries filled side by side past their
    # in-memory tier hold one budget between them, not one each.
    budget = 64 << 20
    before = set(_slot_mappings())
    registries = [testkit.Registry() for _ in range(32)]
    for chunk in range(20):
        for reg in registries:
            assert reg.register_many(f"c{chunk}-", 1000) == 1000
    assert all(reg.spilled for reg in registries)
    assert sum(reg.capacity for reg in registries) * _SLOT_BYTES >= 2 * budget

    def resident_kib() -> int:
        return sum(kib for where, kib in _slot_mappings().items() if where not in before)

    assert resident_kib() * 1024 <= budget
    # The dropped pages come back from the files: every registry keeps its ids.
    for index, reg in enumerate(registries):
        assert reg.register_many("c19-", 1000) == 0
        assert reg.next_suffix(f"c{index % 20}-{index}") == 2
        assert not reg.is_registered("c20-0")
    assert resident_kib() * 1024 <= budget
    # Closing registries gives their parts, and the pages they held, back: the
    # one left grows its table to an eighth of the budget and keeps it resident.
    survivor = registries[0]
    del registries, reg
    assert survivor.register_many("d", 170_000) == 170_000
    assert survivor.size == 190_000
    assert survivor.capacity * _SLOT_BYTES == budget // 8
    assert resident_kib() * 1024 > budget // 16
