# Bash completion of the sefta command: subcommands, each one's options, the
# add modes, and file names after --db, --in, --out, --from and --to. Installed as
# share/bash-completion/completions/sefta; it needs nothing of the
# bash-completion package. The test ToolTest.CompletionOffersEverySubcommandAndOption
# holds it to what `sefta --help` and `sefta SUBCOMMAND --help` list.
_sefta() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local global="--help -h --version -V --verbose -v --quiet -q"
  local record="--db --user --group --slp-group"
  local object="--property --property-id --resource --resource-id --workstation"

  # The subcommand is the first word that is no option.
  local sub= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) sub=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $prev in
    --db | --in | --out | --from | --to)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --mode)
      COMPREPLY=($(compgen -W "join exclusive override append separate keep" -- "$cur"))
      return
      ;;
    --kind)
      COMPREPLY=($(compgen -W "user group slp-group" -- "$cur"))
      return
      ;;
    --user | --group | --slp-group | --id | --flags | --level | --property | \
      --property-id | --resource | --resource-id | --workstation | --folder | \
      --category | --value | --since | --count | --timeout)
      return  # a value of the user's own
      ;;
  esac

  local words
  case $sub in
    "") words="demo list show get set remove delete export import check effective diff find salvage watch $global" ;;
    demo) words="--db" ;;
    list) words="--db --json" ;;
    show) words="$record --json" ;;
    get) words="$record $object --json" ;;
    set) words="$record --property --category --resource --workstation --level --folder --id --flags --mode" ;;
    remove) words="$record $object" ;;
    delete) words="$record" ;;
    export) words="--db --out" ;;
    import) words="--db --in --dry-run --progress" ;;
    check) words="--db" ;;
    effective) words="$record --mode --json" ;;
    diff) words="--from --to --json" ;;
    find) words="--db --property --value --hidden --resource --workstation --folder --kind --json" ;;
    salvage) words="--db --out --only-damaged" ;;
    watch) words="$record --all --json --since --count --timeout" ;;
    *) return ;;
  esac
  [[ -n $sub ]] && words="$words $global"
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _sefta sefta
