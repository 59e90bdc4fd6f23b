"""Lists the test methods of end-to-end case files for CTest, without importing them.

One line per method: "<file>|<Class>.<method>|<needs the sample archive: 0 or 1>|<folders>",
the folders being those the file's FOLDERS names (pkg/Util/<folder> or main), joined by
",": the labels its cases carry besides e2e. A file without FOLDERS is an error.
"""

import ast
import re
import sys

for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        source = f.read()
    tree = ast.parse(source, path)
    needs_sample = re.search(r"sample_archive(_for)?\(", source) is not None
    folders = None
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name) and node.targets[0].id == "FOLDERS"):
            folders = ast.literal_eval(node.value)
    if not folders or not all(isinstance(f, str) and re.fullmatch(r"\w+", f) for f in folders):
        sys.exit(f"{path}: FOLDERS must name the folders its cases drive, as a tuple of names")
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name.startswith("test"):
                    print(f"{path}|{node.name}.{item.name}|{int(needs_sample)}|{','.join(folders)}")
