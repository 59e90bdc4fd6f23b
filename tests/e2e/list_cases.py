"""Lists the test methods of end-to-end case files for CTest, without importing them.

One line per method: "<file>|<Class>.<method>|<needs the sample archive: 0 or 1>".
"""

import ast
import re
import sys

for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        source = f.read()
    tree = ast.parse(source, path)
    needs_sample = re.search(r"sample_archive(_for)?\(", source) is not None
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name.startswith("test"):
                    print(f"{path}|{node.name}.{item.name}|{int(needs_sample)}")
