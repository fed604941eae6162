#!/usr/bin/env python3
"""Builds the Windows installer from zentiq-update.wxs with wixl.

  make_msi.py --version 1.0.0.1 --payload DIR --icon ICO --out FILE.msi

Every file in DIR (no subfolders; zentiq-update.exe among them) is installed
into Program Files\\Zentiq Update. The product code is derived from the
version, so a rebuild of one version is the same product to the installer and
two versions are never two products side by side; each file's component code
is derived from its name, so it stays the same from version to version.

wixl cannot mark an upgrade row's maximum as inclusive; the row for older
versions is rewritten afterwards with msibuild, before anything signs the file.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
WXS = os.path.join(HERE, "zentiq-update.wxs")
WIX_NS = "{http://schemas.microsoft.com/wix/2006/wi}"
MAIN_PROGRAM = "zentiq-update.exe"  # the Start-menu shortcut's target

# Upgrade table attributes: 256 = the minimum is included, 512 = the maximum
# is included, 2 = only detect (do not remove).
OLDER_ATTRIBUTES = 256 | 512
NEWER_ATTRIBUTES = 2


def fail(message):
    sys.exit(f"make_msi: {message}")


def version_fields(version):
    """The four fields of a three- or four-field version, within the installer's limits."""
    if not re.fullmatch(r"\d+(\.\d+){2,3}", version):
        fail(f"version {version!r} is not three or four numbers")
    fields = [int(f) for f in version.split(".")] + [0]
    fields = fields[:4]
    # ProductVersion allows 255.255.65535; the fourth field, which only our
    # own check compares, gets the third field's range.
    for value, limit in zip(fields, (255, 255, 65535, 65535)):
        if value > limit:
            fail(f"version {version}: {value} is above {limit}, the most an installer version holds")
    return fields


def upgrade_code():
    product = ET.parse(WXS).getroot().find(f"{WIX_NS}Product")
    return uuid.UUID(product.get("UpgradeCode"))


def guid(namespace, name):
    return str(uuid.uuid5(namespace, name)).upper()


def identifier(prefix, name):
    """A table key from a file name: letters, digits, underscores and periods."""
    key = prefix + re.sub(r"[^A-Za-z0-9_.]", "_", name)
    if len(key) > 72:
        fail(f"file name too long for the installer's tables: {name}")
    return key


def payload_fragment(payload, namespace):
    names = sorted(os.listdir(payload))
    if MAIN_PROGRAM not in names:
        fail(f"{payload} holds no {MAIN_PROGRAM}, which the Start-menu shortcut starts")
    components = []
    for name in names:
        path = os.path.join(payload, name)
        if not os.path.isfile(path):
            fail(f"{path} is not a file; the installer takes one flat folder")
        components.append(
            f'    <Component Id="{identifier("c_", name)}" Guid="{guid(namespace, "file " + name)}" Win64="yes">\n'
            f'      <File Id="{identifier("f_", name)}" Name={quoteattr(name)} '
            f'Source={quoteattr("payload/" + name)} KeyPath="yes"/>\n'
            f'    </Component>\n')
    refs = "".join(f'    <ComponentRef Id="{identifier("c_", n)}"/>\n' for n in names)
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">\n<Fragment>\n'
            '  <DirectoryRef Id="INSTALLDIR">\n' + "".join(components) + '  </DirectoryRef>\n'
            '  <ComponentGroup Id="Payload">\n' + refs + '  </ComponentGroup>\n'
            '</Fragment>\n</Wix>\n')


def run(*cmd, cwd=None):
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=cwd)
    if r.returncode != 0:
        fail(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout


def table(msi, name):
    """Rows of one table as lists of fields (msiinfo ends its lines in CR LF)."""
    lines = run("msiinfo", "export", msi, name).replace("\r", "").splitlines()
    return [line.split("\t") for line in lines[3:] if line]


def make_upgrade_row_inclusive(msi, code):
    rows = [r for r in table(msi, "Upgrade") if r[-1] == "OLDERFOUND"]
    if len(rows) != 1:
        fail(f"expected one upgrade row for OLDERFOUND, found {rows}")
    _, vmin, vmax, _, _, _, _ = rows[0]
    # Attributes is part of the table's key, so the row is replaced, not updated.
    run("msibuild", msi, "-q", "DELETE FROM `Upgrade` WHERE `ActionProperty`='OLDERFOUND'")
    run("msibuild", msi, "-q",
        "INSERT INTO `Upgrade` (`UpgradeCode`,`VersionMin`,`VersionMax`,`Language`,`Attributes`,"
        "`Remove`,`ActionProperty`) VALUES "
        f"('{code}','{vmin}','{vmax}','',{OLDER_ATTRIBUTES},'','OLDERFOUND')")


def check(msi, version, product_code, code):
    props = dict((r[0], r[1]) for r in table(msi, "Property") if len(r) >= 2)
    want = {"ProductVersion": version, "ProductCode": product_code, "UpgradeCode": code,
            "ALLUSERS": "1", "ARPPRODUCTICON": "AppIcon.ico"}
    for key, value in want.items():
        if props.get(key) != value:
            fail(f"{msi}: property {key} is {props.get(key)!r}, not {value!r}")
    rows = {r[6]: r for r in table(msi, "Upgrade")}
    if (rows.get("OLDERFOUND", [None] * 5)[4] != str(OLDER_ATTRIBUTES)
            or rows.get("NEWERFOUND", [None] * 5)[4] != str(NEWER_ATTRIBUTES)):
        fail(f"{msi}: upgrade rows are {list(rows.values())}")
    sequence = {r[0]: int(r[2]) for r in table(msi, "InstallExecuteSequence")}
    if not sequence["InstallValidate"] < sequence["RemoveExistingProducts"] < sequence["InstallInitialize"]:
        fail(f"{msi}: RemoveExistingProducts is not between InstallValidate and InstallInitialize")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--version", required=True)
    ap.add_argument("--payload", required=True)
    ap.add_argument("--icon", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    fields = version_fields(args.version)
    version = args.version
    code = upgrade_code()
    product_code = "{" + guid(code, "product " + ".".join(str(f) for f in fields)) + "}"
    with tempfile.TemporaryDirectory() as work:
        # wixl takes source files only by paths relative to where it runs.
        os.symlink(os.path.abspath(args.payload), os.path.join(work, "payload"))
        os.symlink(os.path.abspath(args.icon), os.path.join(work, "icon.ico"))
        fragment = os.path.join(work, "payload.wxs")
        with open(fragment, "w", encoding="utf-8") as f:
            f.write(payload_fragment(args.payload, code))
        msi = os.path.join(work, "out.msi")
        run("wixl", "-a", "x64",
            "-D", f"Version={version}",
            "-D", f"ProductCode={product_code}",
            "-D", "VersionKey=" + ".".join(f"{f:05d}" for f in fields),
            "-D", "IconFile=icon.ico",
            "-o", msi, WXS, fragment, cwd=work)
        make_upgrade_row_inclusive(msi, "{" + str(code).upper() + "}")
        check(msi, version, product_code, "{" + str(code).upper() + "}")
        shutil.copyfile(msi, args.out)
    print(args.out)


if __name__ == "__main__":
    main()
