#!/usr/bin/env python3
"""The benchmark report's JSON twin: the Markdown report (build/bench/report.md) as sections, each
with its title, the command that reproduces it, its tables (columns and rows, a cell that is a plain
number as a number) and its other lines (code blocks and notes) as text.

usage: report_json.py REPORT.md > REPORT.json
"""
import json
import re
import sys

NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?")


def cell(text):
    text = text.strip()
    if NUMBER.fullmatch(text.replace(",", "")):
        plain = text.replace(",", "")
        return float(plain) if "." in plain else int(plain)
    return text


def cells(line):
    return [part for part in line.strip().strip("|").split("|")]


def convert(lines):
    report = {"title": "", "written": "", "sections": []}
    section = None
    table = None
    for line in lines:
        line = line.rstrip("\n")
        if line.startswith("# "):
            report["title"] = line[2:]
        elif line.startswith("## "):
            section = {"title": line[3:], "reproduce": "", "tables": [], "text": []}
            report["sections"].append(section)
            table = None
        elif section is None:
            if line.startswith("Written by"):
                report["written"] = line
        elif line.startswith("Reproduce: `") and line.endswith("`"):
            section["reproduce"] = line[len("Reproduce: `"):-1]
        elif line.startswith("|"):
            row = cells(line)
            if table is None:
                table = {"columns": [c.strip() for c in row], "rows": []}
                section["tables"].append(table)
            elif not all(re.fullmatch(r"\s*:?-+:?\s*", c) for c in row):
                table["rows"].append([cell(c) for c in row])
        else:
            table = None
            if line.strip():
                section["text"].append(line)
    return report


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        json.dump(convert(f), sys.stdout, indent=1, ensure_ascii=False)
        sys.stdout.write("\n")
