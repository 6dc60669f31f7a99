"""The documentation check finds what it is there to find, on a small tree made here."""
import importlib.machinery
import os
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("check_docs", os.path.join(HERE, "..", "check-docs.py"))
check_docs = types.ModuleType(_loader.name)
check_docs.__file__ = _loader.path
_loader.exec_module(check_docs)

TABLE = "# comment\n## doc\nDIO_Write1 | uint32_t | uint32_t DeviceIndex | all\n" \
        "KORIX_QuerySimplePNPData | uint32_t | void | plain underscore=_KORIX_GetPNPData vb\n"


class CheckDocsTest(unittest.TestCase):
    def tree(self, readme, guide=""):
        root = tempfile.mkdtemp()
        for path, text in {"usb/core/exports.tbl": TABLE,
                           "pci/core/exports.tbl": "BRD_Reset | uint32_t | uint64_t iBoard | all\n",
                           "usb/include/korix.h": "#define KORIX_siFirst 0xFFFFFFFEu\n",
                           "pci/include/talmor.h": "", "docs/pic.png": "",
                           "README.md": readme, "docs/guide.md": guide or "# Guide\n## Digital I/O\n",
                           "docs/api/korix.md": "# Ref\nsee `DIO_NotInTables`\n"}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return root

    def test_sound_documents_pass(self):
        root = self.tree("[guide](docs/guide.md#digital-io) ![p](docs/pic.png) [w](https://x.org)\n"
                         "`DIO_Write1`, `_DIO_Write1`, `VBDIO_Write1()`, `_KORIX_GetPNPData`, "
                         "`KORIX_siFirst`, `KORIX_SIMULATE`, `BRD_Reset`\n"
                         "```\n[not a link](nowhere.md) `DIO_Fake`\n```\n")
        self.assertEqual(check_docs.check(root), [])

    def test_each_fault_is_reported_with_its_line(self):
        cases = [
            ("[x](docs/missing.md)\n", "README.md:1: link to docs/missing.md: no such file"),
            ("\n![x](pic.png)\n", "README.md:2: link to pic.png: no such file"),
            ("[x](docs/guide.md#outputs)\n", "README.md:1: link to docs/guide.md#outputs: no such heading"),
            ("[x](#nowhere)\n", "README.md:1: link to #nowhere: no such heading"),
            ("`DIO_Writ1`\n", "README.md:1: `DIO_Writ1` is not an exported function"),
            ("`VBDACDirect`\n", "README.md:1: `VBDACDirect` is not an exported function"),
        ]
        for readme, problem in cases:
            with self.subTest(readme=readme):
                self.assertEqual(check_docs.check(self.tree(readme)), [problem])

    def test_guides_in_docs_are_checked_for_names_too(self):
        root = self.tree("", guide="# Guide\nuse `CTR_Nothing`\n")
        self.assertEqual(check_docs.check(root),
                         ["docs/guide.md:2: `CTR_Nothing` is not an exported function"])


if __name__ == "__main__":
    unittest.main()
