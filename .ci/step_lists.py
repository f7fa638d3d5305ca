#!/usr/bin/python3
"""Finds shell `&&` lists whose failures `set -e` would let pass, in the scripts named.

bash's `set -e` ignores a failure in every command of an `a && b && c` list but the last, so
`build && test` as a statement of its own goes on silently when `build` fails. Each script is
parsed by shfmt (`shfmt --to-json` prints its syntax tree), and an `&&` list is reported when
nothing reads its status and a command before its last `&&` is anything but a test (`[[ ]]`,
`(( ))`, `[` or `test`, alone or joined by `&&`, `||` or `!`): a guard such as
`[[ -n $x ]] && step` may fail by design, a step may not.

Nothing reads a list's status unless it is
  - in the condition of an `if`, `while` or `until`, before a `||`, or after a `!`, where
    `set -e` is off for the whole command (its failure leads somewhere: that is the point);
  - the last statement of a subshell `( )`, a command substitution `$( )` or a function's
    body, whose status becomes that of the subshell, substitution or call, which `set -e`
    then sees. A `{ }` group's last statement is not exempt: bash doesn't exit when a group
    fails because `set -e` was ignored inside it.
Words in strings, comments and here-documents are not commands, so `&&` there is never seen.

Prints one line per finding, `file:line:column: ...`, and exits 1 if there is any, 2 if a script
can't be parsed.
"""

import json
import subprocess
import sys


def syntax_tree(source, name):
    """shfmt's syntax tree of a script's text, or None with its error on standard error."""
    parsed = subprocess.run(
        ["shfmt", "--to-json", "--filename", name],
        input=source,
        capture_output=True,
        check=False,
    )
    if parsed.returncode != 0:
        sys.stderr.write(f"{name}: shfmt can't parse it:\n{parsed.stderr.decode()}")
        return None
    return json.loads(parsed.stdout)


# shfmt numbers its BinaryCmd operators, and nothing promises the numbers stay from one version
# to the next: they are read from the tree of a list of each kind.
AND, OR = (
    syntax_tree(text, "operator.sh")["Stmts"][0]["Cmd"]["Op"] for text in (b"a && b", b"a || b")
)


def is_test(stmt):
    """Whether a statement only tests: its failure means "no", not "broken"."""
    cmd = stmt.get("Cmd")
    if cmd is None:
        return False
    kind = cmd["Type"]
    if kind in ("TestClause", "ArithmCmd"):
        return True
    if kind == "BinaryCmd" and cmd["Op"] in (AND, OR):
        return is_test(cmd["X"]) and is_test(cmd["Y"])
    if kind == "CallExpr" and cmd.get("Args"):
        parts = cmd["Args"][0].get("Parts", [])
        return len(parts) == 1 and parts[0].get("Value") in ("[", "test")
    return False


def and_operands(stmt):
    """The commands of a left-nested `a && b && c` list, in order."""
    cmd = stmt["Cmd"]
    if cmd.get("Type") == "BinaryCmd" and cmd["Op"] == AND and not stmt.get("Negated"):
        return and_operands(cmd["X"]) + [cmd["Y"]]
    return [stmt]


class Checker:
    def __init__(self, path):
        self.path = path
        self.findings = []

    def statements(self, stmts, last_is_read):
        for index, stmt in enumerate(stmts):
            self.statement(stmt, last_is_read and index == len(stmts) - 1)

    def statement(self, stmt, status_is_read):
        if stmt.get("Negated"):
            return  # `set -e` is off under `!`
        self.visit(stmt.get("Redirs"))
        cmd = stmt.get("Cmd")
        if cmd is None:
            return
        if cmd["Type"] == "BinaryCmd" and cmd["Op"] == OR:
            # The left side's failure leads to the right side, which runs as a statement.
            self.statement(cmd["Y"], status_is_read)
            return
        if cmd["Type"] == "BinaryCmd" and cmd["Op"] == AND:
            operands = and_operands(stmt)
            steps = [operand for operand in operands[:-1] if not is_test(operand)]
            if steps and not status_is_read:
                self.report(steps[0])
            self.statement(operands[-1], status_is_read)
            return
        self.visit(cmd)

    def report(self, stmt):
        where = stmt["Pos"]
        self.findings.append(
            f"{self.path}:{where['Line']}:{where['Col']}: set -e ignores a failure of this "
            "command: it stands before the last && of a list whose status nothing reads; "
            "make each step a statement of its own, or test it in an if"
        )

    def visit(self, node):
        """Finds the statement lists below any node, each with what reads its status."""
        if isinstance(node, list):
            for item in node:
                self.visit(item)
            return
        if not isinstance(node, dict):
            return
        kind = node.get("Type")
        if kind is None and "Then" in node:
            kind = "IfClause"  # an elif or else: shfmt gives the nested clause no type
        if kind is None and "Cmd" in node:
            self.statement(node, False)
        elif kind == "File":
            self.statements(node.get("Stmts", []), False)
        elif kind in ("Subshell", "CmdSubst"):
            self.statements(node.get("Stmts", []), True)
        elif kind == "FuncDecl":
            body = node["Body"]
            if body["Cmd"]["Type"] in ("Block", "Subshell"):
                self.visit(body.get("Redirs"))
                self.statements(body["Cmd"].get("Stmts", []), True)
            else:
                self.statement(body, True)
        elif kind in ("IfClause", "WhileClause"):
            # `set -e` is off in the condition: whatever fails there is the answer.
            for key, value in node.items():
                if key != "Cond":
                    self.visit(value)
        else:
            for value in node.values():
                self.visit(value)


def main(paths):
    findings = []
    for path in paths:
        with open(path, "rb") as script:
            tree = syntax_tree(script.read(), path)
        if tree is None:
            return 2
        checker = Checker(path)
        checker.visit(tree)
        findings += checker.findings
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
