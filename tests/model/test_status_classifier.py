import pytest

from movra._accelerators import STATUS_CODE, _status_code_lookup
from movra.data.structure import TranslationStatus

WORDS = [
    ("approved", 1),
    ("signed-off", 1),
    ("final", 1),
    ("reviewed", 2),
    ("review", 2),
    ("translated", 3),
    ("complete", 3),
    ("new", 4),
    ("draft", 5),
    ("notapproved", 5),
    ("not-approved", 5),
    ("unapproved", 5),
    ("rejected", 6),
    ("", 0),
    ("Approved", 0),
    ("FINAL", 0),
    (" new", 0),
    ("new ", 0),
    ("signed_off", 0),
    ("not_approved", 0),
    ("unknown", 0),
]


@pytest.mark.parametrize(("word", "code"), WORDS)
def test_status_words(word, code):
    assert _status_code_lookup(word) == code
    assert STATUS_CODE(word) == code


def test_classifier_is_bound_once():
    assert STATUS_CODE is _status_code_lookup


def test_enum_member_counts_as_its_text():
    assert STATUS_CODE(TranslationStatus.REJECTED) == 6


@pytest.mark.parametrize("value", [None, 1, b"new"])
def test_non_text_is_a_type_error(value):
    with pytest.raises(TypeError):
        STATUS_CODE(value)
