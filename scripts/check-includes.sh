#!/usr/bin/env bash
# Keeps the layering: a folder includes only its own headers and those of the
# folders its line below names. The engine's subsystems stand in their order
# (core < storage < expr < cursor < sql < components < server), a lower one
# never reaching up; where it must call upward it declares the small interface
# it needs and the higher one fills it. The dataset framework (platform/db)
# sits just above engine/core. The engine and the plain C++ libraries never
# include Qt, so the server and the tools run without a display.
#   scripts/check-includes.sh      prints every include that breaks a rule
set -euo pipefail
cd "$(dirname "$0")/.."

# folder              may include, besides itself
RULES='
engine/core
platform/db           engine/core
engine/storage        engine/core
engine/expr           engine/core engine/storage
engine/cursor         engine/core engine/storage engine/expr
engine/sql            engine/core engine/storage engine/expr engine/cursor
engine/components     engine/core engine/storage engine/expr engine/cursor engine/sql platform/db
engine/server         engine/core engine/storage engine/expr engine/cursor engine/sql engine/components platform/db
platform/formats
platform/ui           engine/core platform/db platform/formats
platform/report       engine/core platform/db platform/formats platform/ui
app/common            engine platform
app/korvalo           engine platform app/common
app/translate         engine platform app/common
server                engine platform/db
tools                 engine platform app tools
bench                 engine platform app bench
tests                 engine platform app tools tests
'
# Folders whose code stays plain C++: no Qt header.
NO_QT='engine platform/db platform/formats'

FOLDERS=(engine platform app server tools bench tests)
existing=()
for f in "${FOLDERS[@]}"; do [ -d "$f" ] && existing+=("$f"); done

grep -rnE --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "${existing[@]}" |
  awk -v rules="$RULES" -v no_qt="$NO_QT" '
    BEGIN {
      n = split(rules, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (split(lines[i], w, /[[:space:]]+/) == 0) continue
        k = 0
        for (j = 1; j in w; j++) if (w[j] != "") word[++k] = w[j]
        if (k == 0) continue
        folder[++folders] = word[1]
        allowed[word[1]] = ""
        for (j = 2; j <= k; j++) allowed[word[1]] = allowed[word[1]] " " word[j]
        delete word
      }
      split(no_qt, plain, " ")
    }
    # The rule of a file: the longest folder that holds it.
    function rule_of(path,   i, best) {
      best = ""
      for (i = 1; i <= folders; i++)
        if (index(path, folder[i] "/") == 1 && length(folder[i]) > length(best)) best = folder[i]
      return best
    }
    function may_include(rule, target,   list, i, m) {
      if (index(target, rule "/") == 1) return 1
      m = split(allowed[rule], list, " ")
      for (i = 1; i <= m; i++) if (index(target, list[i] "/") == 1) return 1
      return 0
    }
    {
      colon1 = index($0, ":"); file = substr($0, 1, colon1 - 1)
      rest = substr($0, colon1 + 1); colon2 = index(rest, ":")
      line = substr(rest, 1, colon2 - 1); text = substr(rest, colon2 + 1)
      rule = rule_of(file)
      if (match(text, /"[^"]+"/)) {
        target = substr(text, RSTART + 1, RLENGTH - 2)
        if (index(target, "/") == 0) next   # beside the including file
        if (rule == "") next
        if (!may_include(rule, target)) {
          printf "%s:%s: %s may not include %s\n", file, line, rule, target
          bad = 1
        }
      } else if (match(text, /<Q[A-Za-z]*[>\/]|<qt[A-Za-z]*\//)) {
        for (i = 1; i in plain; i++)
          if (index(file, plain[i] "/") == 1) {
            printf "%s:%s: %s stays plain C++ and may not include %s\n", file, line, plain[i],
              substr(text, RSTART, RLENGTH)
            bad = 1
          }
      }
    }
    END { exit bad }
  ' || { echo "check-includes: a folder includes what its rule does not allow (scripts/check-includes.sh)"; exit 1; }
echo "check-includes: every folder keeps its rule"
