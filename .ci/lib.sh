# shellcheck shell=bash
# What the steps of .ci/run share, sourced by it at the top of the checkout: the run's
# scratch folder and the steps' headings and times, commands with their output kept, the
# packages of .ci/packages, the commands of the documents' marked blocks, the version
# checks and the twin entries' check, the builds and the CPack package, the hardening
# check, and dpkg on a scratch root.

package=eolconv-maxdemo

# step NAME: ends the step before it, saying how long it took, and starts NAME.
step_name='' step_started=0
step() {
  end_step
  step_name=$* step_started=$EPOCHSECONDS
  printf '\n==> %s\n' "$*"
}
end_step() {
  if [[ -n $step_name ]]; then
    printf '<== %s: %d s\n' "$step_name" $((EPOCHSECONDS - step_started))
  fi
  step_name=''
}

# begin_run: the run's scratch folder, `scratch`, removed however the run ends, which ends
# with the run's duration. Every temporary file lives there: TMPDIR is a folder of it, for
# every tool and test the run starts. Other users may pass through both folders, not list
# them: the tests that run a program as another user make its folder under TMPDIR, and
# skip unless that user can reach it.
begin_run() {
  scratch=$(mktemp -d)
  ci_started=$EPOCHSECONDS
  trap finish EXIT
  chmod 711 "$scratch"
  mkdir -m 711 "$scratch/tmp"
  export TMPDIR=$scratch/tmp
  dpkg_root=$scratch/dpkg-root
}
finish() {
  end_step
  rm -rf "$scratch"
  echo "CI took $((EPOCHSECONDS - ci_started)) s"
}

# logged LOG COMMAND...: runs the command with its output in LOG, and shows that output if
# it fails, since there a compiler's or a test's messages say why.
logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "failed: $*" >&2
    exit 1
  fi
}
fail() {
  echo "$*" >&2
  exit 1
}

# read_ci_packages: every package of .ci/packages, in the array `ci_packages`.
read_ci_packages() {
  local group packages
  local -a words
  ci_packages=()
  while read -r group packages; do
    [[ -z $group || $group == '#'* ]] && continue
    [[ $group == ?*: && -n $packages ]] ||
      fail ".ci/packages: '$group $packages' is not a group's name and a colon, then its packages"
    read -r -a words <<<"$packages"
    ci_packages+=("${words[@]}")
  done <.ci/packages
  ((${#ci_packages[@]} > 0)) || fail ".ci/packages names no package"
}

missing_packages() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}

install_missing_packages() {
  local missing
  read_ci_packages
  mapfile -t missing < <(missing_packages "${ci_packages[@]}")
  ((${#missing[@]} > 0)) || return 0
  if [[ ${CI:-} != true ]]; then
    echo "missing packages: ${missing[*]} (CI=true installs them)" >&2
    exit 1
  fi
  step "installing ${missing[*]}"
  # The cross-build takes the target's libraries from Debian's multiarch packages.
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# package_record: what the machine's package database says of eolconv-maxdemo (status and
# version, and what dpkg -V finds changed in its files), empty when it holds no record of
# it. Only read, never written.
package_record() {
  dpkg-query -W -f='${Status} ${Version}\n' "$package" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    dpkg -V "$package" 2>&1 || true
  fi
}

# doc_commands FILE MARK: the commands of the code block that follows the line
# "<!-- ci: MARK -->" in FILE, one a line, so that CI runs them as a reader would. Lines
# marked "# as root" are left out: they install packages, which install_missing_packages
# does from .ci/packages (the documents step checks that it names them all).
doc_commands() {
  awk -v mark="<!-- ci: $2 -->" '
    $0 == mark { marked = 1; next }
    marked && /^```/ { if (open) exit; open = 1; next }
    marked && !open && NF { marked = 0 }
    open && NF && !/# as root$/ { print }' "$1"
}
# doc_block FILE MARK [COUNT]: those commands in an array, "block", failing unless there
# are any (or exactly COUNT).
doc_block() {
  mapfile -t block < <(doc_commands "$1" "$2")
  if [[ -n ${3:-} ]]; then
    ((${#block[@]} == $3)) || fail "$1: the block marked 'ci: $2' should hold $3 commands, not ${#block[@]}"
  fi
  ((${#block[@]} > 0)) || fail "$1: no commands in a block marked 'ci: $2'"
}
# run_lines LOG: runs each line of "block" as written, in turn.
run_lines() {
  local command
  for command in "${block[@]}"; do
    echo "$command"
    logged "$1" bash -c "$command"
  done
}

project_version() {
  sed -nE '/^project\(/,/\)/ s/^ *VERSION ([0-9.]+)$/\1/p' CMakeLists.txt
}

# check_versions: the version is project()'s in CMakeLists.txt; what must show it too, the
# newest entry of debian/changelog, the newest release of NEWS.md and every package file
# name in README.md and CONTRIBUTING.md, shows that one.
check_versions() {
  local version shown name
  version=$(project_version)
  [[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || fail "CMakeLists.txt: no version in project()"
  shown=$(dpkg-parsechangelog -l debian/changelog -S Version)
  [[ $shown == "$version" ]] ||
    fail "debian/changelog's newest entry is $shown, not project()'s version $version"
  shown=$(sed -n 's/^## //p' NEWS.md | head -n 1)
  [[ $shown == "$version" ]] || fail "NEWS.md's newest release is '$shown', not project()'s version $version"
  while read -r name; do
    [[ $name == "${package}_${version}_"* ]] || fail "the documents name $name, not version $version"
  done < <(grep -ohE "${package}_[0-9][^_ ]*_[a-z0-9]+\.deb" README.md CONTRIBUTING.md)
  echo "debian/changelog, NEWS.md and the package names in the documents are at $version, project()'s"
}

# The marks around the entry eolconv/main.cpp and maxdemo/main.cpp share, line by line.
shared_entry_begin='// --- shared entry: begin ---'
shared_entry_end='// --- shared entry: end ---'
# shared_entry FILE: the lines of FILE's shared entry, from its begin mark to its end mark,
# each as "NUMBER<tab>TEXT"; fails unless FILE has one begin mark and then one end mark.
shared_entry() {
  LC_ALL=C awk -v begin="$shared_entry_begin" -v end="$shared_entry_end" '
    $0 == begin { begins++; inside = 1 }
    inside { print NR "\t" $0 }
    $0 == end { ends++; misplaced = misplaced || !inside; inside = 0 }
    END { exit !(begins == 1 && ends == 1 && !misplaced) }' "$1"
}
# check_shared_entries FILE FILE: the two files' shared entries are the same bytes; else
# fails naming the first line where they part, in each file.
check_shared_entries() {
  local -a first second
  local entry i
  entry=$(shared_entry "$1") || fail "$1: no one '$shared_entry_begin' line followed by one '$shared_entry_end' line"
  mapfile -t first <<<"$entry"
  entry=$(shared_entry "$2") || fail "$2: no one '$shared_entry_begin' line followed by one '$shared_entry_end' line"
  mapfile -t second <<<"$entry"
  # Both end with the end mark, found once: entries of different lengths part before that.
  for ((i = 0; i < ${#first[@]} && i < ${#second[@]}; i++)); do
    [[ ${first[i]#*$'\t'} == "${second[i]#*$'\t'}" ]] && continue
    printf '%s:%s: %s\n%s:%s: %s\n' "$1" "${first[i]%%$'\t'*}" "${first[i]#*$'\t'}" \
      "$2" "${second[i]%%$'\t'*}" "${second[i]#*$'\t'}" >&2
    fail "the shared entries of $1 and $2 differ, first at line ${first[i]%%$'\t'*} of $1 and line ${second[i]%%$'\t'*} of $2 (above)"
  done
  echo "$1 and $2: the same shared entry, ${#first[@]} lines"
}

# The files an install puts in place, under its prefix.
installed_files=(bin/eolconv bin/maxdemo share/man/man1/eolconv.1.gz share/man/man1/maxdemo.1.gz
  share/doc/eolconv-maxdemo/copyright share/doc/eolconv-maxdemo/changelog.gz)
# check_installed PREFIX: each of them is there.
check_installed() {
  local file
  for file in "${installed_files[@]}"; do
    test -f "$1/$file" || fail "the install into $1 lacks $file"
  done
}

# manual_section PAGE SECTION: the text of SECTION of the man page PAGE, as mandoc renders
# it, a paragraph a line.
manual_section() {
  mandoc -T ascii -O width=1000 "$1" | col -b |
    awk -v section="$2" '/^[^ \t]/ { inside = $0 == section; next } inside'
}
# check_manual_messages: every message the programs end with that their sources spell out
# is in the DIAGNOSTICS of their pages: eolconv's reasons (reason_text in
# eolconv/eolconv.cpp) but utod's own, the note on file names, and, in both pages, the
# usage errors and the failed write to standard output of the shared entry.
check_manual_messages() {
  local eolconv_page maxdemo_page reason
  local -a reasons problems
  eolconv_page=$(manual_section eolconv/eolconv.1 DIAGNOSTICS)
  maxdemo_page=$(manual_section maxdemo/maxdemo.1 DIAGNOSTICS)
  [[ -n $eolconv_page && -n $maxdemo_page ]] || fail "the man pages should each have a DIAGNOSTICS section"
  # utod, the other direction, names sample2.txt and asks of sample.txt.
  mapfile -t reasons < <(awk '/^const char\* reason_text\(/, /^}/' eolconv/eolconv.cpp |
    grep -oE '"[^"]+"' | tr -d '"' | grep -v 'is sample\.txt seen')
  ((${#reasons[@]} >= 5)) || fail "eolconv/eolconv.cpp: no reasons found in reason_text"
  reasons+=("$(sed -nE '/^constexpr std::string_view operand_note =/,/;$/ s/^ *"(.*)\\n";?$/\1/p' eolconv/main.cpp)")
  for reason in "${reasons[@]}"; do
    [[ $eolconv_page == *"eolconv: "*"$reason"* ]] || fail "eolconv.1's DIAGNOSTICS lack '$reason'"
  done
  mapfile -t problems < <(grep -oE '\.problem = "[^"]+"' eolconv/main.cpp | sed -E 's/.*"(.*)"/\1/; s/ $//')
  ((${#problems[@]} >= 3)) || fail "eolconv/main.cpp: no usage errors found"
  for reason in "${problems[@]}"; do
    [[ $eolconv_page == *"$reason"* ]] || fail "eolconv.1's DIAGNOSTICS lack '$reason'"
    [[ $maxdemo_page == *"$reason"* ]] || fail "maxdemo.1's DIAGNOSTICS lack '$reason'"
  done
  [[ $eolconv_page == *"eolconv: stdout: "* && $maxdemo_page == *"maxdemo: stdout: "* ]] ||
    fail "the DIAGNOSTICS of each page should show its failed write to standard output"
  echo "the man pages' DIAGNOSTICS hold eolconv's ${#reasons[@]} reasons and the ${#problems[@]} usage errors"
}

# check_documented_sizes ROOT PACKAGE: the sizes CONTRIBUTING.md gives the stripped
# programs, "PROGRAM is about N KiB", are those of ROOT/usr/bin/PROGRAM, PACKAGE's, within
# the margin it gives, "against both packages, within N%".
check_documented_sizes() {
  local text program figure margin size
  text=$(tr -s ' \n' ' ' <CONTRIBUTING.md)
  margin=$(grep -oE 'against both packages, within [0-9]+%' <<<"$text" | grep -oE '[0-9]+' || true)
  [[ $margin =~ ^[0-9]+$ ]] || fail "CONTRIBUTING.md should say once how close the sizes are: against both packages, within N%"
  for program in eolconv maxdemo; do
    figure=$(grep -oE "\\b$program is about [0-9]+ KiB" <<<"$text" | grep -oE '[0-9]+' || true)
    [[ $figure =~ ^[0-9]+$ ]] || fail "CONTRIBUTING.md should say once: $program is about N KiB"
    size=$(stat -c %s "$1/usr/bin/$program")
    if ((size * 100 < figure * 1024 * (100 - margin) || size * 100 > figure * 1024 * (100 + margin))); then
      fail "$program is $((size / 1024)) KiB in $2, not about $figure KiB (within $margin%) as CONTRIBUTING.md says"
    fi
    echo "$program: $((size / 1024)) KiB stripped in $2; CONTRIBUTING.md: about $figure KiB, within $margin%"
  done
}

# run_package_tests BIN: the Debian package's tests (each stanza of debian/tests/control, a
# field a line), each run as autopkgtest runs it, from the top of the source, with the
# installed programs in BIN first on PATH: it fails on an exit status other than 0, or on
# output to standard error unless its Restrictions allow that. Those are the only two
# restrictions run here (lintian names an unknown one only when pedantic).
run_package_tests() {
  local bin=$1 tests restrictions restriction test program output=$scratch/package-test
  for program in eolconv maxdemo; do
    [[ $(PATH=$bin:$PATH command -v "$program") == "$bin/$program" ]] ||
      fail "PATH does not lead to $bin/$program"
  done
  while IFS=$'\t' read -r tests restrictions; do
    [[ -n $tests ]] || fail "debian/tests/control: a stanza without Tests"
    for restriction in ${restrictions//,/ }; do
      [[ $restriction == superficial || $restriction == allow-stderr ]] ||
        fail "debian/tests/control: Restrictions: $restriction, which CI does not run (superficial and allow-stderr only)"
    done
    for test in ${tests//,/ }; do
      if ! PATH=$bin:$PATH "debian/tests/$test" >"$output.out" 2>"$output.err"; then
        cat "$output.out" "$output.err"
        fail "debian/tests/$test failed on $bin"
      fi
      if [[ -s $output.err && " ${restrictions//,/ } " != *" allow-stderr "* ]]; then
        cat "$output.err"
        fail "debian/tests/$test wrote to standard error"
      fi
      echo "debian/tests/$test ($restrictions): $(tail -n 1 "$output.out")"
    done
  done < <(awk 'BEGIN { RS = ""; FS = "\n" }
    { tests = restrictions = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^Tests:/) tests = substr($i, 7)
        if ($i ~ /^Restrictions:/) restrictions = substr($i, 14)
      }
      gsub(/^ +| +$/, "", tests); gsub(/^ +| +$/, "", restrictions)
      print tests "\t" restrictions }' debian/tests/control)
}

# ensure_build PRESET: the preset's build, configured and built (at once when it is).
ensure_build() {
  [[ -f build/$1/build.ninja ]] || cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" >"$scratch/build-$1.log" 2>&1 ||
    { cat "$scratch/build-$1.log"; fail "the $1 build failed"; }
}
# cpack_package: the CPack package of the default build, made once a run.
default_deb=
cpack_package() {
  if [[ -z $default_deb ]]; then
    ensure_build default
    rm -f build/default/*.deb
    cpack --preset default >/dev/null
    default_deb=$(echo build/default/*.deb)
  fi
}

# program_compile_commands FILE: the compile commands of the programs and their units in
# the compile_commands.json FILE.
program_compile_commands() {
  grep -E '"command": .* -o (eolconv|maxdemo)/CMakeFiles/(eolconv|maxdemo)(_lib)?\.dir/' "$1"
}

# check_hardening COMPILE_COMMANDS PROGRAM...: Debian's default hardening is in each
# program (of the three below, those named in unseen_flags, by default all).
# hardening-check must answer yes for what it can see in a binary. Three things it may not
# see, which the compile commands in COMPILE_COMMANDS must then show: fortified calls,
# where every libc call's buffer size is known only at run time; stack clash probes, where
# no stack frame is large enough to need one; and control-flow protection, which the
# linker marks only when every object linked has it, and Debian 12's glibc start files
# (Scrt1.o, crti.o, crtn.o) do not.
check_hardening() {
  local commands=$1 program report line flag
  shift
  program_compile_commands "$commands" | grep . >/dev/null || fail "$commands: no compile command of the programs"
  for program in "$@"; do
    report=$(hardening-check "$program" || true)
    echo "$report"
    for line in 'Position Independent Executable' 'Stack protected' 'Read-only relocations' \
      'Immediate binding'; do
      grep -q "^ $line: yes" <<<"$report" || fail "$program: $line is not yes"
    done
    for line in 'Fortify Source functions:-D_FORTIFY_SOURCE=2' \
      'Stack clash protection:-fstack-clash-protection' 'Control flow integrity:-fcf-protection'; do
      flag=${line#*:} line=${line%%:*}
      [[ " ${unseen_flags:-$flag} " == *" $flag "* ]] || continue
      grep -q "^ $line: yes" <<<"$report" && continue
      if program_compile_commands "$commands" | grep -v -e " $flag " >/dev/null; then
        fail "$program: $line is not yes, and not every compile command has $flag"
      fi
    done
  done
  echo "all yes that hardening-check can see; ${unseen_flags:-the rest} in every compile command"
}

# scratch_dpkg_root DEB: an empty root folder for dpkg, `dpkg_root`, whose database holds
# the machine's records of DEB's dependencies alone, so that its Depends are checked
# against what this machine has (their files are not there).
scratch_dpkg_root() {
  local admin=$dpkg_root/var/lib/dpkg dependency native
  native=$(dpkg --print-architecture)
  rm -rf "$dpkg_root"
  mkdir -p "$admin/info" "$admin/updates"
  : >"$admin/available"
  : >"$admin/status"
  # The package depends on libc6 alone (checked by the install-package step), a package of
  # every architecture.
  for dependency in $(dpkg-deb -f "$1" Depends | sed -E 's/\([^)]*\)//g; s/[,|]/ /g'); do
    { dpkg-query -s "$dependency:$native" && echo; } >>"$admin/status"
    # An empty list of its files, which are not here, or dpkg warns that it has none.
    : >"$admin/info/$dependency:$native.list"
  done
}
# scratch_dpkg ARG...: dpkg on that root folder, with its database and its log (dpkg
# writes the machine's /var/log/dpkg.log even with --root). As root it runs as is;
# otherwise in a user namespace that maps the caller to root, for dpkg's changes of owner.
# Nothing outside the scratch folder is written either way.
scratch_dpkg() {
  if ((EUID == 0)); then
    dpkg --root="$dpkg_root" --log="$scratch/dpkg.log" "$@"
  else
    unshare --map-root-user dpkg --root="$dpkg_root" --log="$scratch/dpkg.log" "$@"
  fi
}
