#!/usr/bin/env python3
"""Fails when a Grafana dashboard or a Prometheus rules file queries a metric Coffer does not
export.

Usage: metricNames.py EXPOSITION FILE...

EXPOSITION is a /metrics answer of Coffer: its `# TYPE` lines are the names exported (a
histogram's series are its _bucket, _sum and _count; `up` is Prometheus's own). A FILE ending in
.json is a dashboard (every panel's targets, rows' panels included, and the query variables),
any other a rules file (every rule's expr). Prints each unknown name with its expression.
"""
import json
import re
import sys

import yaml

# Words of PromQL that are not metric names when they stand where a name could.
KEYWORDS = {
    "by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or",
    "unless", "offset", "inf", "nan",
}
# Metrics every scrape has without the target exporting them.
PROMETHEUS_OWN = {"up"}


def exported(exposition):
    names = set(PROMETHEUS_OWN)
    for line in exposition.splitlines():
        m = re.match(r"# TYPE (\S+) (\S+)", line)
        if not m:
            continue
        name, kind = m.groups()
        if kind == "histogram":
            names |= {name + "_bucket", name + "_sum", name + "_count"}
        elif kind == "summary":
            names |= {name, name + "_sum", name + "_count"}
        else:
            names.add(name)
    return names


def metric_names(expr):
    """The metric names an expression selects."""
    e = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`', '""', expr)  # strings
    e = re.sub(r"\$\{[^}]*\}|\$\w+", "1", e)  # Grafana variables ($__rate_interval, ${x})
    e = re.sub(r"#[^\n]*", "", e)  # comments
    e = re.sub(r"\{[^{}]*\}", "", e)  # label matchers
    e = re.sub(r"\[[^\[\]]*\]", "", e)  # ranges and subqueries
    e = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^()]*\)", "", e)
    e = re.sub(r"(?<![A-Za-z0-9_:])[0-9][0-9A-Za-z_.]*", "", e)  # numbers, durations
    names = []
    for m in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", e):
        word = m.group(0)
        if word.lower() in KEYWORDS or re.match(r"\s*\(", e[m.end():]):
            continue  # a keyword, a function or an aggregation
        names.append(word)
    return names


def dashboard_expressions(doc):
    def panels(items):
        for p in items or []:
            yield p
            yield from panels(p.get("panels"))

    for p in panels(doc.get("panels")):
        for t in p.get("targets") or []:
            if t.get("expr"):
                yield f'panel "{p.get("title", "")}"', t["expr"]
    for v in (doc.get("templating") or {}).get("list") or []:
        if v.get("type") != "query":
            continue
        q = v.get("query")
        q = q.get("query", "") if isinstance(q, dict) else q or ""
        m = re.match(r"\s*(?:label_values|query_result)\((.*)\)\s*$", q, re.S)
        if m:
            # label_values(selector, label): the label is not a name; query_result(expr).
            inner = m.group(1)
            if q.lstrip().startswith("label_values"):
                inner = re.sub(r",\s*\w+\s*$", "", inner)
            yield f'variable "{v.get("name", "")}"', inner


def rule_expressions(doc):
    for g in (doc or {}).get("groups") or []:
        for r in g.get("rules") or []:
            yield f'rule "{r.get("alert") or r.get("record")}"', str(r.get("expr", ""))


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        known = exported(f.read())
    if len(known) <= len(PROMETHEUS_OWN):
        print(f"{argv[1]}: no # TYPE line", file=sys.stderr)
        return 2
    failed = False
    for path in argv[2:]:
        with open(path) as f:
            if path.endswith(".json"):
                exprs = list(dashboard_expressions(json.load(f)))
            else:
                exprs = list(rule_expressions(yaml.safe_load(f)))
        if not exprs:
            print(f"{path}: no expression found")
            failed = True
        checked = 0
        for where, expr in exprs:
            names = metric_names(expr)
            if not names:
                print(f"{path}: {where}: no metric in {expr!r}")
                failed = True
            for name in names:
                checked += 1
                if name not in known:
                    print(f"{path}: {where}: {name} is not exported (in {expr!r})")
                    failed = True
        print(f"{path}: {len(exprs)} expressions, {checked} names checked")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
