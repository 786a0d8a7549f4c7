from movra.format_detection import _MACRO_ENABLED_OFFICE_SUFFIXES, MovraInputFormat


def test_input_formats():
    assert [(member.name, str(member)) for member in MovraInputFormat] == [
        ("MOVRA", "movra"),
        ("TMX", "tmx"),
        ("XLIFF", "xliff"),
        ("MOVRA_JSON", "movra_json"),
        ("CSV", "csv"),
        ("XLSX", "xlsx"),
        ("DOCX", "docx"),
        ("PPTX", "pptx"),
        ("HTML", "html"),
        ("PO", "po"),
        ("JSON_I18N", "json_i18n"),
        ("IDML", "idml"),
    ]
    assert MovraInputFormat("json_i18n") is MovraInputFormat.JSON_I18N
    assert MovraInputFormat.JSON_I18N == "json_i18n"


def test_macro_enabled_suffixes():
    assert _MACRO_ENABLED_OFFICE_SUFFIXES == {
        ".docm",
        ".dotm",
        ".pptm",
        ".potm",
        ".ppsm",
        ".sldm",
        ".xlsm",
        ".xltm",
        ".xlam",
    }
    assert isinstance(_MACRO_ENABLED_OFFICE_SUFFIXES, frozenset)
