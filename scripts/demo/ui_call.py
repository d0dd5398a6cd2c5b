#!/usr/bin/python3
"""Calls a method of the client's "velnor/app-traffic" channel through the
UI's remote end on the session bus (gdbus), as the UI itself would.

Usage: ui_call.py METHOD [ARGUMENT_JSON]
Prints the answer's JSON object ({"result": ...} or {"error": ...}) on one
line; exits 0 for a result and 1 otherwise.
"""
import ast
import json
import subprocess
import sys


def gvariant_string(text):
    # GVariant text form of a string, so gdbus never reinterprets JSON.
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def invoke(method, argument="null"):
    out = subprocess.run(
        ["gdbus", "call", "--session", "--timeout", "300",
         "--dest", "io.velnor.Desktop", "--object-path", "/io/velnor/Desktop/UI",
         "--method", "io.velnor.Desktop.UI.InvokeMethod",
         gvariant_string("velnor/app-traffic"), gvariant_string(method), gvariant_string(argument)],
        capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": {"code": "gdbus", "message": out.stderr.strip()}}
    # gdbus prints the reply tuple in GVariant text, e.g. ('{"result": 1}',);
    # its string escapes are a subset of Python's.
    (answer,) = ast.literal_eval(out.stdout.strip())
    return json.loads(answer)


if __name__ == "__main__":
    answer = invoke(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "null")
    print(json.dumps(answer, ensure_ascii=False, sort_keys=True))
    sys.exit(0 if "result" in answer else 1)
