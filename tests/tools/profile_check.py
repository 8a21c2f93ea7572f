#!/usr/bin/env python3
"""Checks a generated console profile against its published schema, offline.

  profile_check.py gdtf FILE.gdtf GDTF_XSD   the archive opens, description.xml passes xmllint
                                             --schema and the rules the XSD cannot express
                                             (FILE.xml: a description.xml on its own)
  profile_check.py ofl FILE.json OFL_DIR     the fixture passes the OFL schema (local files only)

Exit 0 when the file passes; 1 with the reasons on stderr.
"""
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def check_gdtf(path, xsd):
    if path.endswith(".xml"):
        with open(path, "rb") as f:
            return check_description(f.read(), xsd)
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            fail(f"{path}: member {bad} fails its CRC")
        if "description.xml" not in z.namelist():
            fail(f"{path}: no description.xml")
        data = z.read("description.xml")
    check_description(data, xsd)


def check_description(data, xsd):
    with tempfile.TemporaryDirectory() as tmp:
        desc = os.path.join(tmp, "description.xml")
        with open(desc, "wb") as f:
            f.write(data)
        r = subprocess.run(["xmllint", "--noout", "--schema", xsd, desc], capture_output=True, text=True)
        if r.returncode != 0:
            fail(r.stderr.strip())
    root = ET.fromstring(data)
    ft = root.find("FixtureType")
    features = {f"{g.get('Name')}.{f.get('Name')}" for g in ft.iter("FeatureGroup") for f in g.iter("Feature")}
    for a in ft.iter("Attribute"):
        if a.get("Feature") not in features:
            fail(f"attribute {a.get('Name')}: feature {a.get('Feature')} is not defined")
    for mode in ft.iter("DMXMode"):
        names, pairs = set(), set()
        for ch in mode.iter("DMXChannel"):
            for lc in ch.iter("LogicalChannel"):
                pair = (lc.get("Attribute"), ch.get("Geometry"))
                if pair in pairs:
                    fail(f"mode {mode.get('Name')}: attribute {pair[0]} twice on geometry {pair[1]}")
                pairs.add(pair)
                name = f"{ch.get('Geometry')}_{lc.get('Attribute')}"
                if name in names:
                    fail(f"mode {mode.get('Name')}: channel name {name} twice")
                names.add(name)


def check_ofl(path, schema_dir):
    import jsonschema

    schemas = {}
    for name in os.listdir(schema_dir):
        if name.endswith(".json"):
            with open(os.path.join(schema_dir, name)) as f:
                s = json.load(f)
            schemas[s.get("$id", name)] = s
    main = next(s for i, s in schemas.items() if i.endswith("/fixture.json"))
    with open(path) as f:
        fixture = json.load(f)
    cls = jsonschema.validators.validator_for(main)
    try:
        from referencing import Registry, Resource

        registry = Registry().with_resources((i, Resource.from_contents(s)) for i, s in schemas.items())
        validator = cls(main, registry=registry)
    except ImportError:  # jsonschema before 4.18
        validator = cls(main, resolver=jsonschema.RefResolver.from_schema(main, store=schemas))
    errors = sorted(validator.iter_errors(fixture), key=lambda e: list(e.absolute_path))
    if errors:
        fail("\n".join(f"{'/'.join(map(str, e.absolute_path))}: {e.message[:300]}" for e in errors[:10]))
    # What the schema cannot say: every mode channel is a defined channel or a fine alias.
    known = set(fixture["availableChannels"])
    for c in fixture["availableChannels"].values():
        known.update(c.get("fineChannelAliases", []))
    for m in fixture["modes"]:
        for c in m["channels"]:
            if c is not None and c not in known:
                fail(f"mode {m['name']}: channel {c} is not defined")


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("gdtf", "ofl"):
        fail(__doc__)
    (check_gdtf if sys.argv[1] == "gdtf" else check_ofl)(sys.argv[2], sys.argv[3])
