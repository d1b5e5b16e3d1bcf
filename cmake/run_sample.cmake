# Makes a fresh sample folder, writes a configuration and a year of log into it and trims it.
file(REMOVE_RECURSE "${SAMPLE_DIR}")
file(MAKE_DIRECTORY "${SAMPLE_DIR}")
file(WRITE "${SAMPLE_DIR}/quelvant.cfg"
    "; Sample configuration: keep the last 30 days of sample.log and report the count.\r\n"
    "NUMBER OF DAYS = 30\r\n"
    "LOG FILE = sample.log\r\n"
    "DEBUG = Y\r\n")
execute_process(COMMAND "${MAKE_SAMPLE_LOG}" "${SAMPLE_DIR}/sample.log" 200000 1 365
    COMMAND_ERROR_IS_FATAL ANY)
file(SIZE "${SAMPLE_DIR}/sample.log" before)
execute_process(COMMAND "${QUELVANT}" WORKING_DIRECTORY "${SAMPLE_DIR}"
    OUTPUT_VARIABLE report RESULT_VARIABLE status)
file(SIZE "${SAMPLE_DIR}/sample.log" after)
message("quelvant in ${SAMPLE_DIR}: exit status ${status}")
message("${report}")
message("sample.log: ${before} bytes before, ${after} bytes after")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "quelvant failed")
endif()
