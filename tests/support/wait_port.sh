# wait_port PORT TRIES [SECONDS between them: 0.1]: waits until something accepts connections on
# 127.0.0.1:PORT; false after TRIES tries. Sourced by the shell harnesses of the tests.
wait_port() {
    local i
    for ((i = 0; i < $2; i++)); do
        (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep "${3:-0.1}"
    done
    return 1
}
