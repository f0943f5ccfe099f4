"""Every test of the suite carries a label that says what it needs, so that
a loop can pick its tests by label: unit, e2e (with window for the SDL
window under Xvfb, live for a sound server), web, install (the installed
tree), package (the Debian package, as root), fuzz; window and live only
beside e2e or install.
    test_labels.py CTEST BUILD_DIR"""

import json
import subprocess
import sys

KINDS = {"unit", "e2e", "web", "install", "package", "fuzz"}
BESIDE = {"e2e", "install"}
E2E_ONLY = {"window", "live"}

ctest, build = sys.argv[1:3]
listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                         capture_output=True, text=True, check=True).stdout
faults = []
tests = json.loads(listing)["tests"]
for test in tests:
    labels = set()
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS":
            labels = set(prop["value"])
    if not labels & KINDS:
        faults.append(f"{test['name']}: none of {sorted(KINDS)} (labels {sorted(labels)})")
    elif labels & E2E_ONLY and not labels & BESIDE:
        faults.append(f"{test['name']}: {sorted(labels & E2E_ONLY)} without e2e or install")
if faults:
    print("tests without a label to be picked by:")
    print("\n".join(faults))
    sys.exit(1)
print(f"each of the {len(tests)} tests has its label")
