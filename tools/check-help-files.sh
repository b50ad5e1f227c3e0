#!/usr/bin/env bash
# Checks the help files that the sefta package installs: the man page renders
# without a warning of groff and with its sections, and the bash completion
# loads in a plain bash and completes a subcommand and an option.
#
#   bash tools/check-help-files.sh MAN_PAGE COMPLETION_SCRIPT
# Exit status 0 when both are sound. CTest runs it as ToolHelpFiles.
set -euo pipefail
page=$1
completion=$2
fail() { echo "check-help-files.sh: $*" >&2; exit 1; }

[[ -s $page ]] || fail "no man page at $page"
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[[ -z $warnings ]] || fail "groff warns: $warnings"
text=$(MANWIDTH=80 man -l -P cat "$page" 2>/dev/null) || fail "man -l $page failed"
for part in NAME SYNOPSIS DESCRIPTION COMMANDS "Exit codes:" ENVIRONMENT \
            "sefta import" "sefta get" PGPASSWORD; do
  grep -q -- "$part" <<<"$text" || fail "the man page lacks \"$part\""
done

complete_line() {  # the completions of the words given, the last one partial
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _sefta; printf "%s\n" "${COMPREPLY[@]}"' completion "$completion" "$@"
}
[[ $(complete_line sefta li) == list ]] || fail "sefta li<TAB> does not give list"
[[ $(complete_line sefta import --dr) == --dry-run ]] ||
  fail "sefta import --dr<TAB> does not give --dry-run"
bash --norc --noprofile -c 'source "$1"; complete -p sefta' x "$completion" \
  >/dev/null || fail "the script registers no completion for sefta"
echo "check-help-files.sh: the man page and the bash completion are sound"
