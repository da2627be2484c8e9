"""Every relative link in the Markdown pages under ROOT points at a file
that is there. Usage: doc_links.py ROOT"""
import os
import re
import sys

root = sys.argv[1]
broken = []
for folder, _, names in os.walk(root):
    for name in names:
        if not name.endswith(".md"):
            continue
        page = os.path.join(folder, name)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            if not os.path.exists(os.path.join(folder, target)):
                broken.append(f"{os.path.relpath(page, root)} -> {target}")
if broken:
    sys.exit("pages link to what is not there: " + ", ".join(broken))
