# Sourced after the preamble by the scripts that run jobs side by side.
# Each job runs in a process group of its own, with its log, its start and
# end times and its exit status in files under JOBS_DIR: its status is read
# from its file, never by its pid, which the kernel gives to another process
# once the job has ended and enough others have started. A job's command
# may be one of the helpers of the preamble and roots.bash.
# shellcheck shell=bash
jobs_tools=$(dirname "${BASH_SOURCE[0]}")

job_start() { # name, command...
    local dir=$JOBS_DIR/$1
    mkdir -p "$dir"
    date +%s >"$dir/start"
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    setsid bash -c 'dir=$1 tools=$2
        shift 2
        source "$tools/preamble.bash" && source "$tools/roots.bash" && set +e
        (set -e && "$@") >"$dir/log" 2>&1
        status=$?
        date +%s >"$dir/end"
        times >"$dir/cpu"  # its own CPU time, then that of what it ran
        echo "$status" >"$dir/status.new" && mv "$dir/status.new" "$dir/status"' bash "$dir" "$jobs_tools" "${@:2}" </dev/null &
    echo "$!" >"$dir/group"
}

job_ended() { [[ -f $JOBS_DIR/$1/status ]]; }
job_passed() { job_ended "$1" && [[ $(<"$JOBS_DIR/$1/status") == 0 ]]; }
job_log() { cat "$JOBS_DIR/$1/log"; }
# The CPU time, user and system, that the job's processes took, in seconds.
job_cpu() {
    awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] }; printf "%d", s + 0.5 }' \
        "$JOBS_DIR/$1/cpu"
}

# Waits until fewer than N of the jobs named are running; returns 1 at
# once, naming it in job_failed, when any job under JOBS_DIR has failed.
# shellcheck disable=SC2034 # read by the scripts that source this
job_failed=
# shellcheck disable=SC2034
jobs_wait_below() { # N, name...
    local name dir running
    while :; do
        for dir in "$JOBS_DIR"/*/; do
            name=$(basename "$dir")
            if job_ended "$name" && ! job_passed "$name"; then
                job_failed=$name
                return 1
            fi
        done
        running=0
        for name in "${@:2}"; do
            job_ended "$name" || running=$((running + 1))
        done
        ((running < $1)) && return 0
        sleep 1
    done
}
jobs_wait() { jobs_wait_below 1 "$@"; }  # name...: until all have ended

# Asks the jobs named that have not ended to end, all at once, and kills
# what is left of their process groups after 30 s. A job that has ended is
# left alone: its group id may be another's by now.
jobs_stop() { # name...
    local name group groups=() alive
    for name in "$@"; do
        if [[ -f $JOBS_DIR/$name/group ]] && ! job_ended "$name"; then
            group=$(<"$JOBS_DIR/$name/group")
            kill -TERM -- "-$group" 2>/dev/null && groups+=("$group")
        fi
    done
    for _ in {1..30}; do
        alive=0
        for group in "${groups[@]}"; do
            kill -0 -- "-$group" 2>/dev/null && alive=1
        done
        ((alive)) || return 0
        sleep 1
    done
    for group in "${groups[@]}"; do
        kill -KILL -- "-$group" 2>/dev/null || true
    done
}

# Stops every job under JOBS_DIR that has not ended, as a script's cleanup
# does once it has failed, and waits for them.
jobs_stop_all() {
    local dir names=()
    for dir in "$JOBS_DIR"/*/; do
        [[ -d $dir ]] && names+=("$(basename "$dir")")
    done
    jobs_stop "${names[@]}"
    wait
}
