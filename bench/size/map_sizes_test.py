#!/usr/bin/env python3
"""The map reader against a few lines in the layouts that GNU ld writes for a PE program."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import map_sizes  # noqa: E402

GCC = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix"
MINGW = "/usr/x86_64-w64-mingw32/lib"
MAP = f"""Archive member included to satisfy reference by file (symbol)

Discarded input sections

 .text          0x0000000000000000      0x999 {GCC}/libstdc++.a(locale-inst.o)

Linker script and memory map

                0x0000000140000000                __image_base__ = 0x140000000
LOAD ../src/cli/libqora_cli.a
.text           0x0000000140001000     0x1000
 *(.text)
 .text          0x0000000140001000      0x530 {MINGW}/crt2u.o
                0x00000001400014d0                WinMainCRTStartup
 *fill*         0x0000000140001530       0x10 
 .text$_ZN4qora12_GLOBAL__N_19WsSession5startEv
                0x0000000140001540      0x200 ../src/webview/libqora_page_server.a(page_server.cpp.obj)
                0x0000000140001540                qora::WsSession::start()
 .text$_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE9_M_createERyy
                0x0000000140001740       0x40 {GCC}/libstdc++.a(string-inst.o)
 .text          0x0000000140001780        0x8 {MINGW}/libws2_32.a(libws2_32s00161.o)
 .text          0x0000000140001788       0x20 CMakeFiles/setup.dir/objects.a(setup_main.cpp.obj)

.rdata          0x0000000140002000      0x200
 .rdata         0x0000000140002000      0x100 ../src/webview/libqora_setup_pages.a(qora_setup_pages.cpp.obj)
 .rdata$zzz     0x0000000140002100       0x20 /work/target/deps/liblzma/mingw/lib/liblzma.a(common.c.obj)
 .rdata         0x0000000140002120       0x30 /work/target/deps/libzstd/mingw/lib/libzstd.a(huf_decompress.c.obj)
 .rdata         0x0000000140002150       0x18 /work/target/deps/other/lib/libthing.a(thing.c.obj)
.bss            0x0000000140003000      0x400
 .bss           0x0000000140003000      0x400 ../src/ui/libqora_ui.a(context.cpp.obj)

.idata          0x0000000140004000      0x200
 SORT_BY_NAME(*)(.idata$3)
                0x0000000140004000        0x4 LONG 0x0
.rsrc           0x0000000140005000     0x1200
 .rsrc          0x0000000140005000     0x1000 CMakeFiles/setup.dir/objects.a(setup-payload.rc.res)
 .rsrc          0x0000000140006000      0x200 CMakeFiles/setup.dir/objects.a(program.rc.res)
.reloc          0x0000000140007000      0x200
 .reloc         0x0000000140007000       0x1c dll stuff
.debug_info
 *(.debug_info)
"""

LINKER = "linker (fill, import and relocation tables)"


class MapSizesTest(unittest.TestCase):
    # Catches misattributed or lost bytes: a section name too long for its line puts its size on the
    # next, a symbol line looks like a wrapped one, discarded and .bss sections take no file bytes,
    # and a static library outside the toolchain's folder is no Windows import library.
    def test_each_part_gets_its_bytes(self):
        parts, objects, sections = map_sizes.parse(MAP.splitlines(keepends=True))
        totals = {name: sum(columns.values()) for name, columns in parts.items()}
        cases = [
            ("mingw CRT", 0x530),
            ("module webview", 0x200),
            ("libstdc++", 0x40),
            ("Windows import libraries", 0x8),
            ("module programs", 0x20),
            ("embedded pages", 0x100),
            ("liblzma", 0x20),
            ("libzstd", 0x30),
            ("libthing.a", 0x18),
            ("payload", 0x1000),
            ("program resources (icon, manifest, version)", 0x200),
            (LINKER, 0x10 + 0x4 + 0x1c),
        ]
        for part, size in cases:
            with self.subTest(part=part):
                self.assertEqual(totals.pop(part, None), size)
        self.assertEqual(totals, {}, "bytes given to a part that has none")
        self.assertEqual(parts["module webview"], {"code": 0x200})
        self.assertEqual(dict(objects), {"webview/page_server.cpp": 0x200, "programs/setup_main.cpp": 0x20})
        self.assertNotIn(".bss", sections)
        self.assertEqual(sections[".text"], 0x1000)

    # Catches a program that links the path type or the locale system again, and a check that would
    # also refuse the parts of libstdc++ that the programs do use.
    def test_kept_out_members_are_found_and_only_they(self):
        linked = [f"{GCC}/libstdc++.a({member})" for member in
                  ("fs_path.o", "cxx11-wlocale-inst.o", "lt1-codecvt.o", "cp-demangle.o", "ios_init.o",
                   "string-inst.o", "cow-string-inst.o", "system_error.o", "eh_personality.o")]
        lines = (MAP.splitlines(keepends=True)
                 + [f" .text          0x0000000140009000       0x10 {source}\n" for source in linked])
        self.assertEqual(map_sizes.kept_out_members(lines),
                         {"fs_path.o", "cxx11-wlocale-inst.o", "lt1-codecvt.o", "cp-demangle.o", "ios_init.o"})
        # Only what the link put into the image counts: the discarded locale-inst.o above does not.
        self.assertEqual(map_sizes.kept_out_members(MAP.splitlines(keepends=True)), set())

    # Catches a report made from a file that is no map at all (a wrong path or an empty file).
    def test_a_file_without_a_memory_map_is_refused(self):
        with self.assertRaisesRegex(ValueError, "no memory map"):
            map_sizes.parse(["Archive member included to satisfy reference by file (symbol)\n"])


if __name__ == "__main__":
    unittest.main()
