"""What the scenario programs that tests run in fresh processes share: their report lines and their client. It
imports no pytest (it runs in the child) and leaves _norvane unimported until a client is made, so a program's
exit handlers keep the order it gives them."""
import json
import os


def say(line):
    print(line, flush=True)


def fail(what):
    say(f"FAIL {what}")
    os._exit(1)


def client_from(roster_path):
    import _norvane
    return _norvane.Client(json.dumps({"specs_path": roster_path}))
