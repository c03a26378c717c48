# Runs one fuzz target alike on every machine: a fresh corpus, a fixed seed and
# a fixed number of inputs, so that a fast machine searches no further than the
# one where the commit was tried. The time limit only guards a slow machine;
# the memory limit, about twice what a run takes under AddressSanitizer, an
# input that makes memory grow by the square of its size.
# Variables: FUZZER, CORPUS, SEEDS, RUNS, MAX_LEN, MAX_SECONDS.
file(REMOVE_RECURSE "${CORPUS}")
file(MAKE_DIRECTORY "${CORPUS}")
execute_process(
  COMMAND "${FUZZER}" -seed=20261215 -runs=${RUNS} -max_total_time=${MAX_SECONDS}
          -max_len=${MAX_LEN} -rss_limit_mb=1024 -print_final_stats=1 "${CORPUS}" "${SEEDS}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed: ${result}")
endif()
