#!/usr/bin/env python3
"""Runs the callback verifiers of docs/callbacks (Python, Node.js, Go, PHP) on a file of cases and
checks that each one exits 0 for every valid body and 1 for every other, in both forms; the
header-form cases are checked with the reference library of Standard Webhooks
(webhook_reference.js) as well.

Usage: callback_snippets.py CASES_JSON WORK_DIR
  CASES_JSON  {"vectors": [{"name", "key", "body", "valid"}, ...],
               "webhook_vectors": [{"name", "secret", "body", "headers", "now"?, "valid"}, ...]}
              (either may be missing): docs/callbacks/vectors.json, or callbacks a running
              Coffer posted (delivery_process_test writes those)
  WORK_DIR    keeps the Go build cache between runs; the Go verifier is built once per run

It also checks that each function docs/callbacks.md shows (the code block after an
"<!-- verify.xx -->" line) is in that file word for word.

A verifier whose tool is missing fails the run: scripts/install-deps installs them all. To run
without one, name it in COFFER_SKIP_SNIPPETS (e.g. "go,php"); the run then says it skipped it.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(ROOT, "docs", "callbacks")
LIMIT = 60  # seconds for one verifier run, or for the Go build


def go_env(work):
    env = dict(os.environ)
    env.update(GOCACHE=os.path.join(work, "gocache"), GOPATH=os.path.join(work, "gopath"),
               GOPROXY="off", GOTOOLCHAIN="local", GOFLAGS="", GO111MODULE="on", CGO_ENABLED="0")
    return env


def verifiers(work, tmp):
    """name -> command line (key and body files follow), or a text saying why it cannot run."""
    out = {"python": [sys.executable, os.path.join(DOCS, "verify.py")]}
    out["node"] = (["node", os.path.join(DOCS, "verify.js")] if shutil.which("node")
                   else "node is not installed")
    out["php"] = (["php", "-n", os.path.join(DOCS, "verify.php")] if shutil.which("php")
                  else "php is not installed (Debian: php-cli)")
    if not shutil.which("go"):
        out["go"] = "go is not installed (Debian: golang-go)"
    else:
        binary = os.path.join(tmp, "verify-go")
        built = subprocess.run(["go", "build", "-o", binary, os.path.join(DOCS, "verify.go")],
                               env=go_env(work), cwd=tmp, capture_output=True, text=True,
                               timeout=LIMIT)
        out["go"] = [binary] if built.returncode == 0 else "go build failed:\n" + built.stderr
    return out


def shown_code_is_the_files():
    """True when every code block docs/callbacks.md shows is in the file it names."""
    with open(os.path.join(ROOT, "docs", "callbacks.md"), encoding="utf-8") as f:
        doc = f.read()
    shown = re.findall(r"<!-- (verify\.\w+) -->\n```\w*\n(.*?)```", doc, re.S)
    # Each verifier twice: the body's signature and the header form.
    ok = len(shown) == 8
    if not ok:
        print(f"FAILED docs/callbacks.md: {len(shown)} verifier blocks, want 8")
    for name, code in shown:
        with open(os.path.join(DOCS, name), encoding="utf-8") as f:
            if code not in f.read():
                print(f"FAILED docs/callbacks.md: the code shown for {name} is not in that file")
                ok = False
    return ok


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    cases = doc.get("vectors", [])
    webhook_cases = doc.get("webhook_vectors", [])
    work = os.path.abspath(argv[2])
    os.makedirs(work, exist_ok=True)
    skip = {s.strip() for s in os.environ.get("COFFER_SKIP_SNIPPETS", "").split(",") if s.strip()}
    failed = not shown_code_is_the_files()
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        files = []
        for i, case in enumerate(cases):
            key, body = os.path.join(tmp, f"{i}.key"), os.path.join(tmp, f"{i}.body")
            with open(key, "w", encoding="utf-8") as f:
                f.write(case["key"] + "\n")
            with open(body, "wb") as f:
                f.write(case["body"].encode("utf-8"))
            files.append((case, [key, body]))
        for i, case in enumerate(webhook_cases):
            secret = os.path.join(tmp, f"w{i}.secret")
            headers = os.path.join(tmp, f"w{i}.headers")
            body = os.path.join(tmp, f"w{i}.body")
            with open(secret, "w", encoding="utf-8") as f:
                f.write(case["secret"] + "\n")
            with open(headers, "w", encoding="utf-8") as f:
                json.dump(case["headers"], f)
            with open(body, "wb") as f:
                f.write(case["body"].encode("utf-8"))
            now = [str(case["now"])] if "now" in case else []
            files.append((case, ["--webhook", secret, headers, body] + now))
        if webhook_cases and "standardwebhooks" in skip:
            print("SKIPPED standardwebhooks: named in COFFER_SKIP_SNIPPETS")
        elif webhook_cases:
            if not shutil.which("node"):
                print("FAILED standardwebhooks: node is needed for the reference library")
                failed = True
            else:
                run = subprocess.run(["node", os.path.join(os.path.dirname(__file__),
                                                           "webhook_reference.js"), argv[1]],
                                     capture_output=True, text=True, timeout=LIMIT)
                print(run.stdout + run.stderr, end="")
                failed = failed or run.returncode != 0
        for name, command in verifiers(work, tmp).items():
            if name in skip:
                print(f"SKIPPED {name}: named in COFFER_SKIP_SNIPPETS")
                continue
            if isinstance(command, str):
                print(f"FAILED {name}: {command}")
                failed = True
                continue
            wrong = 0
            for case, args in files:
                run = subprocess.run(command + args, capture_output=True, text=True,
                                     timeout=LIMIT)
                want = 0 if case["valid"] else 1
                if run.returncode != want:
                    wrong += 1
                    print(f"FAILED {name}: {case['name']}: exit {run.returncode}, want {want}"
                          f"{': ' + run.stderr.strip() if run.stderr.strip() else ''}")
            print(f"{'FAILED' if wrong else 'ok'} {name}: {len(files) - wrong} of {len(files)} "
                  "cases as expected")
            failed = failed or wrong > 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
