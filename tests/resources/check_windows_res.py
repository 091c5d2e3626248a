#!/usr/bin/env python3
"""Reads a compiled Windows resource file (.res) back and checks the executable's resources
against what they must hold: the icon group, the version information and the manifest.

    check_windows_res.py KORIMBEL.res ICONS_DIR

Prints one line per mismatch and exits 1 when there is any, 0 when everything matches.
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_NEUTRAL = 0
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

ICON_GROUP = 32512
ICON_SIZES = [32, 16, 24, 48, 64, 256]
VERSION = (0, 1, 1, 0)
STRING_TABLE = "000004b0"  # language neutral, Unicode code page 0x04B0
TRANSLATION = (0x0000, 0x04B0)
STRINGS = {
    "CompanyName": "Marrowfen Software",
    "FileDescription": "Korimbel",
    "FileVersion": "0.1.1",
    "ProductName": "Korimbel",
    "ProductVersion": "0.1.1",
}
LEGAL_NOTICE = "LegalCopyright"  # its text is ours to choose; it must be there and not empty
ASM = "{urn:schemas-microsoft-com:asm.v1}"
COMMON_CONTROLS = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}

faults = []


def fault(text):
    faults.append(text)


def align4(n):
    return (n + 3) & ~3


def read_id(data, pos):
    """A type or name: 0xFFFF and a number, or a NUL-terminated UTF-16 string."""
    (first,) = struct.unpack_from("<H", data, pos)
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def read_res(data):
    """Every resource of a .res file as {(type, name): (language, bytes)}, in file order."""
    resources = {}
    pos = 0
    while pos < len(data):
        if len(data) - pos < 32:
            raise ValueError(f"truncated resource header at offset {pos}")
        size, header_size = struct.unpack_from("<II", data, pos)
        rtype, p = read_id(data, pos + 8)
        name, p = read_id(data, p)
        p = align4(p)
        _data_version, _flags, language = struct.unpack_from("<IHH", data, p)
        body = data[pos + header_size:pos + header_size + size]
        if len(body) != size:
            raise ValueError(f"truncated resource {rtype}/{name}")
        # The file starts with an empty entry of type 0 that only marks the format.
        if not (rtype == 0 and name == 0 and size == 0):
            if (rtype, name) in resources:
                fault(f"resource type {rtype} name {name} appears twice")
            resources[(rtype, name)] = (language, body)
        pos = align4(pos + header_size + size)
    return resources


def check_icons(resources, icons_dir):
    group = resources.get((RT_GROUP_ICON, ICON_GROUP))
    if group is None:
        fault(f"no icon group {ICON_GROUP}")
        return set()
    _, body = group
    reserved, kind, count = struct.unpack_from("<HHH", body, 0)
    if (reserved, kind) != (0, 1):
        fault(f"icon group header is ({reserved}, {kind}), not an icon directory (0, 1)")
    sizes = []
    used = set()
    for i in range(count):
        w, h, colours, _r, planes, bits, length, image_id = struct.unpack_from(
            "<BBBBHHIH", body, 6 + 14 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        where = f"icon image {i + 1} ({w} px)"
        if w != h:
            fault(f"{where}: {w} x {h}, not square")
        if (colours, planes, bits) != (0, 1, 32):
            fault(f"{where}: {colours} colours, {planes} planes, {bits} bits; not 32-bit RGBA")
        image = resources.get((RT_ICON, image_id))
        if image is None:
            fault(f"{where}: names icon {image_id}, which is not in the file")
            continue
        used.add((RT_ICON, image_id))
        png = image[1]
        if len(png) != length:
            fault(f"{where}: the group gives {length} octets, the image has {len(png)}")
        if png[:8] != PNG_SIGNATURE or png[12:16] != b"IHDR":
            fault(f"{where}: not PNG-compressed")
            continue
        pw, ph, depth, colour = struct.unpack(">IIBB", png[16:26])
        if (pw, ph) != (w, h) or (depth, colour) != (8, 6):
            fault(f"{where}: the PNG is {pw} x {ph}, depth {depth}, colour type {colour};"
                  f" the group says {w} x {h}, 8-bit RGBA (colour type 6)")
        with open(f"{icons_dir}/{w}x{w}.png", "rb") as f:
            if png != f.read():
                fault(f"{where}: differs from {icons_dir}/{w}x{w}.png")
    if sizes != ICON_SIZES:
        fault(f"icon sizes {sizes}, expected {ICON_SIZES} in that order")
    return used


def version_node(data, pos):
    """One node of a VS_VERSIONINFO tree: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key, p = read_id(data, pos + 6)
    p = align4(p)
    if kind == 1:  # text, value_length counted in UTF-16 units
        raw = data[p:p + 2 * value_length]
        value = raw.decode("utf-16-le").split("\0")[0]
        p += 2 * value_length
    else:
        value = data[p:p + value_length]
        p += value_length
    children = []
    p = align4(p)
    while p < end:
        child = version_node(data, p)
        children.append(child)
        p = align4(child[3])
    return key, value, children, end


def check_version(resources):
    entry = resources.get((RT_VERSION, 1))
    if entry is None:
        fault("no version information (type 16, name 1)")
        return
    language, body = entry
    if language != LANG_NEUTRAL:
        fault(f"version information in language {language:#06x}, not neutral")
    key, fixed, children, _ = version_node(body, 0)
    if key != "VS_VERSION_INFO" or len(fixed) != 52:
        fault(f"version information starts with {key!r} and {len(fixed)} octets of fixed data")
        return
    signature, _struct_version, fms, fls, pms, pls = struct.unpack_from("<IIIIII", fixed, 0)
    if signature != 0xFEEF04BD:
        fault(f"fixed file information signature {signature:#x}")
    for what, ms, ls in (("file", fms, fls), ("product", pms, pls)):
        got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        if got != VERSION:
            fault(f"{what} version {'.'.join(map(str, got))}, expected {'.'.join(map(str, VERSION))}")
    blocks = {k: c for k, _, c, _ in children}
    tables = {k.lower(): c for k, _, c, _ in blocks.get("StringFileInfo", [])}
    if list(tables) != [STRING_TABLE]:
        fault(f"string tables {list(tables)}, expected only {STRING_TABLE}")
    strings = {k: v for k, v, _, _ in tables.get(STRING_TABLE, [])}
    for name, text in STRINGS.items():
        if strings.get(name) != text:
            fault(f"version string {name} is {strings.get(name)!r}, expected {text!r}")
    if not strings.get(LEGAL_NOTICE):
        fault(f"no legal notice ({LEGAL_NOTICE})")
    extra = set(strings) - set(STRINGS) - {LEGAL_NOTICE}
    if extra:
        fault(f"version strings beyond the expected ones: {sorted(extra)}")
    translation = {k: v for k, v, _, _ in blocks.get("VarFileInfo", [])}.get("Translation", b"")
    if translation != struct.pack("<HH", *TRANSLATION):
        fault(f"translation {translation.hex()}, expected language {TRANSLATION[0]:#06x}"
              f" code page {TRANSLATION[1]:#06x}")


def check_manifest(resources):
    entry = resources.get((RT_MANIFEST, 1))
    if entry is None:
        fault("no manifest (type 24, name 1)")
        return
    try:
        root = ET.fromstring(entry[1])
    except ET.ParseError as e:
        fault(f"the manifest is not XML: {e}")
        return
    if root.tag != ASM + "assembly":
        fault(f"the manifest's root is {root.tag}")
    children = [c.tag for c in root]
    if children != [ASM + "dependency"]:
        fault(f"the manifest holds {children}; expected one dependency and nothing else")
    dependencies = root.findall(f"{ASM}dependency/{ASM}dependentAssembly/{ASM}assemblyIdentity")
    if len(dependencies) != 1 or dependencies[0].attrib != COMMON_CONTROLS:
        fault(f"the manifest's dependencies are {[d.attrib for d in dependencies]};"
              f" expected only {COMMON_CONTROLS}")
    # Neither a display-scaling setting nor a requested execution level, at any depth.
    for element in root.iter():
        local = element.tag.split("}")[-1]
        if local in ("dpiAware", "dpiAwareness", "requestedExecutionLevel", "trustInfo"):
            fault(f"the manifest sets {local}")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: check_windows_res.py KORIMBEL.res ICONS_DIR\n")
        return 2
    with open(argv[1], "rb") as f:
        resources = read_res(f.read())
    used = check_icons(resources, argv[2])
    check_version(resources)
    check_manifest(resources)
    expected = used | {(RT_GROUP_ICON, ICON_GROUP), (RT_VERSION, 1), (RT_MANIFEST, 1)}
    for rtype, name in resources:
        if (rtype, name) not in expected:
            fault(f"unexpected resource type {rtype} name {name}")
    for text in faults:
        print(f"{argv[1]}: {text}")
    if not faults:
        print(f"{argv[1]}: icon group {ICON_GROUP} ({len(ICON_SIZES)} images), version"
              f" {'.'.join(map(str, VERSION))}, manifest: as expected")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
