#!/usr/bin/python3
"""Validates every hooks file shipped with kestrum against docs/hooks.schema.json.

Usage: hooks_schema_check.py SOURCE_DIR. Exits 77 (skipped) when Debian's
python3-jsonschema or python3-yaml is missing.
"""
import glob
import json
import os
import sys

try:
    import jsonschema
    import yaml
except ImportError as e:
    print(f"skipped: {e.name} missing (apt-get install python3-jsonschema python3-yaml)")
    sys.exit(77)

root = sys.argv[1]
schema_path = os.path.join(root, "docs", "hooks.schema.json")
with open(schema_path) as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
failures = []

# Every shipped hooks file validates; those that name the schema name this one.
files = sorted(
    glob.glob(os.path.join(root, "examples", "**", "*.yaml"), recursive=True)
    + glob.glob(os.path.join(root, "examples", "**", "*.json"), recursive=True)
    + [os.path.join(root, "contrib", "hooks.yaml")])
marker = "# yaml-language-server: $schema="
for path in files:
    with open(path) as f:
        text = f.read()
    document = yaml.safe_load(text)
    for error in validator.iter_errors(document):
        where = "/".join(str(p) for p in error.absolute_path)
        failures.append(f"{os.path.relpath(path, root)}: at {where}: {error.message}")
    for line in text.splitlines():
        if line.startswith(marker):
            target = line[len(marker):].strip()
            if target.startswith("/usr/share/doc/kestrum/"):
                continue  # where the package installs it
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
            if resolved != os.path.normpath(schema_path):
                failures.append(f"{os.path.relpath(path, root)}: $schema points at {target}")
recipes = glob.glob(os.path.join(root, "examples", "recipes", "*.yaml"))
for path in recipes:
    with open(path) as f:
        if marker not in f.read():
            failures.append(f"{os.path.relpath(path, root)}: no {marker} line")

# Mistakes the loader passes over in silence; the schema must flag each.
def hook(**keys):
    return [dict({"id": "h", "execute-command": "/bin/true"}, **keys)]

match = {"type": "value", "value": "x", "parameter": {"source": "header", "name": "X"}}
rejected = {
    "misspelt hook key": hook(execute_command="/bin/true"),
    "misspelt trigger-rule": hook(trigger_rule={"match": match}),
    "and beside match in one node": hook(**{"trigger-rule": {"and": [], "match": match}}),
    "unknown match type": hook(**{"trigger-rule": {"match": dict(match, type="valeu")}}),
    "unknown argument source": hook(**{"pass-arguments-to-command": [{"source": "paylaod", "name": "a"}]}),
    "misspelt match key": hook(**{"trigger-rule": {"match": dict(match, secert="s")}}),
    "unknown scheme": hook(**{"trigger-rule": {"match": {"type": "signature", "scheme": "githbu", "secret": "s"}}}),
    "unknown when-busy word": hook(**{"when-busy": "later"}),
    "top level not a list": {"id": "h"},
}
for name, document in rejected.items():
    if validator.is_valid(document):
        failures.append(f"the schema accepts a {name}")

if not files or not recipes:
    failures.append("no example files found")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
