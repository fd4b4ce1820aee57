"""A packed executable read by independent readers. Debian's PE reader (python3-pefile): the
section and resource layout the tool writes, the version information, the icons copied from
the main program or taken from an .ico file, the manifest's level and the PE checksum.
Zstandard's own tools: `zstd -d` decodes the stream to the files one after the other, and the
seekable-format reader of zstd's sources finds the frames through the stream's index and reads
every file, and a range across frames, on its own.

Usage: independent_reader_test.py WINE_RUN ONEFILE_PACK_EXE DRESSED_CHILD_EXE ICON_FILE
                                  SEEKABLE_READER_EXE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pefile

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def pack(wine_run, tool, *args):
    run = subprocess.run([wine_run, tool, *args], capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        raise SystemExit("onefile-pack failed: " + run.stderr)


def stream_and_entries(wine_run, tool, packed):
    """The compressed stream of a packed executable, and its table entries."""
    run = subprocess.run([wine_run, tool, "list", "--json", windows_path(packed)],
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        raise SystemExit("onefile-pack list failed: " + run.stderr)
    listing = json.loads(run.stdout)
    with open(packed, "rb") as f:
        image = f.read()[listing["image_file_offset"]:]
    table_size = int.from_bytes(image[0:8], "little")
    stream_size = int.from_bytes(image[8:16], "little")
    return image[16 + table_size:16 + table_size + stream_size], listing


def check_stream(wine_run, tool, reader, dressed, work):
    if reader.startswith("missing:"):
        check(False, "zstd's seekable-format reader was not built: no zstd source at " + reader[8:])
        return
    app = os.path.join(work, "framed")
    os.makedirs(os.path.join(app, "data"))
    shutil.copy(dressed, os.path.join(app, "Dressed.exe"))
    state = 7
    for name, size in (("data/a.bin", 200000), ("data/b.txt", 900), ("data/c.bin", 150001)):
        with open(os.path.join(app, name), "wb") as f:
            chunk = bytearray()
            while len(chunk) < size:
                state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
                chunk += b"frame %d " % (state >> 54)
            f.write(chunk[:size])
    packed = os.path.join(work, "framed.exe")
    pack(wine_run, tool, "build", "--root", windows_path(app), "--main", "Dressed.exe", "-o",
         windows_path(packed), "--quiet", "--level", "3", "--frames", "64K")
    stream, listing = stream_and_entries(wine_run, tool, packed)
    check(listing["frame_index"] and listing["frames"] >= 4,
          "the stream has an index of several frames: %r" % listing["frames"])
    contents = b""
    for entry in listing["entries"]:
        with open(os.path.join(app, entry["name"].replace("\\", "/")), "rb") as f:
            contents += f.read()
    stream_file = os.path.join(work, "framed.zst")
    with open(stream_file, "wb") as f:
        f.write(stream)

    whole = subprocess.run(["zstd", "-d", "-c", stream_file], capture_output=True, timeout=300)
    check(whole.returncode == 0 and whole.stdout == contents,
          "zstd -d gives the files one after the other")

    def read(*args):
        return subprocess.run([wine_run, reader, windows_path(stream_file), *map(str, args)],
                              capture_output=True, timeout=300)

    frames = read()
    lines = frames.stdout.decode().split()
    check(frames.returncode == 0 and lines[:2] == ["frames", str(listing["frames"])],
          "the seekable reader finds the frames: %r %r" % (lines[:2], frames.stderr))
    sizes = [int(size) for size in lines[3::2]]
    check(sum(sizes) == len(contents), "the frames' decoded sizes add up to the files")
    ranges = []
    offset = 0
    for entry in listing["entries"]:
        ranges.append((entry["name"], offset, entry["size"]))
        offset += entry["size"]
    ranges.append(("across the first frame boundary", sizes[0] - 10, 20))
    out = os.path.join(work, "range.bin")
    for what, start, length in ranges:
        result = read(start, length, windows_path(out))
        with open(out, "rb") as f:
            got = f.read() if result.returncode == 0 else b""
        check(got == contents[start:start + length],
              "the seekable reader reads %s: %r" % (what, result.stderr))


def resources(pe, type_id):
    """{name: [(language, bytes)]} of one resource type; named entries as text."""
    found = {}
    directory = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
    for type_entry in directory:
        if type_entry.id != type_id:
            continue
        for name_entry in type_entry.directory.entries:
            name = str(name_entry.name) if name_entry.name is not None else name_entry.id
            for language in name_entry.directory.entries:
                data = language.data.struct
                found.setdefault(name, []).append(
                    (language.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def strings(pe):
    texts = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                texts.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return texts


def numbers(ms, ls):
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def main():
    wine_run, tool, dressed, icon, reader = sys.argv[1:6]
    work = tempfile.mkdtemp(prefix="onefile-reader-")
    try:
        os.makedirs(os.path.join(work, "app"))
        shutil.copy(dressed, os.path.join(work, "app", "Dressed.exe"))
        with open(os.path.join(work, "app", "notes.txt"), "w") as notes:
            notes.write("notes")
        packed = os.path.join(work, "Dressed-packed.exe")
        pack(wine_run, tool, "build", "--root", windows_path(os.path.join(work, "app")), "--main",
             "Dressed.exe", "-o", windows_path(packed), "--quiet", "--level", "3")

        own = pefile.PE(dressed)
        pe = pefile.PE(packed)
        names = [s.Name.rstrip(b"\0") for s in pe.sections]
        check(names[-2:] == [b".rsrc", b".payload"], "the last sections are %r" % names[-2:])
        resource_directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
        check(resource_directory.VirtualAddress == pe.sections[-2].VirtualAddress,
              "the resource directory points at the new section")
        check(pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum(), "the PE checksum matches")
        check(pe.OPTIONAL_HEADER.SizeOfImage ==
              (pe.sections[-1].VirtualAddress + pe.sections[-1].Misc_VirtualSize + 0xFFF) // 0x1000 * 0x1000,
              "the size of the image covers the last section")

        texts = strings(pe)
        check(texts == {"CompanyName": "Dressed Test Works", "FileDescription": "Dressed Tool",
                        "FileVersion": "3.1.4.1 (test build)", "InternalName": "Dressed",
                        "OriginalFilename": "Dressed-packed.exe", "ProductName": "Dressed Tool",
                        "ProductVersion": "3.1.0.0"}, "the version texts are %r" % texts)
        fixed = pe.VS_FIXEDFILEINFO[0]
        check(numbers(fixed.FileVersionMS, fixed.FileVersionLS) == "3.1.4.1", "file version numbers")
        check(numbers(fixed.ProductVersionMS, fixed.ProductVersionLS) == "3.1.0.0",
              "product version numbers")

        own_groups, groups = resources(own, 14), resources(pe, 14)
        check(list(groups) == list(own_groups) == ["APPICON", 7],
              "the icon groups are %r, in order" % list(groups))
        check(groups == own_groups, "the icon groups are the main program's")
        check(resources(pe, 3) == resources(own, 3), "the icon images are the main program's")
        manifest = resources(pe, 24)[1][0][1].decode()
        check('level="requireAdministrator"' in manifest, "the manifest asks for administrators")
        check("longPathAware" in manifest, "the rest of the stub's manifest stays")

        # An icon file instead: one group naming each image of the file.
        chosen = os.path.join(work, "chosen.exe")
        pack(wine_run, tool, "build", "--root", windows_path(os.path.join(work, "app")), "--main",
             "Dressed.exe", "-o", windows_path(chosen), "--quiet", "--level", "3", "--icon",
             windows_path(icon), "--execution-level", "highestAvailable")
        pe = pefile.PE(chosen)
        with open(icon, "rb") as f:
            ico = f.read()
        count = int.from_bytes(ico[4:6], "little")
        group = resources(pe, 14)[1][0][1]
        check(group[:6] == ico[:6] and len(group) == 6 + 14 * count, "the group has the file's header")
        images = resources(pe, 3)
        for i in range(count):
            entry = ico[6 + 16 * i: 6 + 16 * i + 16]
            size, offset = int.from_bytes(entry[8:12], "little"), int.from_bytes(entry[12:16], "little")
            image_id = int.from_bytes(group[6 + 14 * i + 12: 6 + 14 * i + 14], "little")
            check(group[6 + 14 * i: 6 + 14 * i + 12] == entry[:12], "group entry %d" % i)
            check(images[image_id][0][1] == ico[offset:offset + size], "image %d" % i)
        manifest = resources(pe, 24)[1][0][1].decode()
        check('level="highestAvailable"' in manifest, "the chosen level")
        check(pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum(), "the PE checksum matches")

        check_stream(wine_run, tool, reader, dressed, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d checks failed" % len(failures) if failures else "every check agrees")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
