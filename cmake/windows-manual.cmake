# Writes the manual page as HTML and as plain text for the Windows zip: mandoc's text without its
# overstruck bold and underline, and with CR LF line ends, as Notepad expects.
#   cmake -DMANDOC=... -DSOURCE=quelvant.1 -DHTML=quelvant.html -DTEXT=quelvant.txt -P this-file
execute_process(COMMAND ${MANDOC} -T html ${SOURCE} OUTPUT_FILE ${HTML} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "mandoc -T html failed on ${SOURCE}")
endif()
execute_process(COMMAND ${MANDOC} -T ascii ${SOURCE} OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "mandoc -T ascii failed on ${SOURCE}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
