trap "echo exit-trap-ran" EXIT
trap "exit 143" TERM
sleep 5
echo after
