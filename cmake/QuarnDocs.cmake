# Lays out the documentation folders of the two packages in STAGE (cmake -P,
# run by the quarn_docs target), from scratch each time so that no file of an
# earlier layout stays behind:
#
#   STAGE/man/quarn-host.1.gz      MAN_PAGE, gzipped
#   STAGE/quarn/                   README.md, docs/*.md, copyright,
#                                  changelog.gz, examples/quarn-host.cnf
#   STAGE/quarn-dev/               copyright, changelog.gz
#
# As in a Debian package, a document over 4 KiB is gzipped (gzip -9n: no
# name, no time stamp, so the bytes depend on the text only); the copyright
# file and the examples never are. The copyright file is machine-readable
# (packaging/copyright.head, then one paragraph for the whole tree) and takes
# its notice and licence text from LICENSE, so the two always agree.
#
# Variables: SOURCE (the source tree), STAGE, MAN_PAGE.
cmake_minimum_required(VERSION 3.25)

function(quarn_gzip input output)
  execute_process(COMMAND gzip -9n -c ${input} OUTPUT_FILE ${output}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${input}: ${status}")
  endif()
endfunction()

# A document: gzipped when over 4 KiB, copied otherwise.
function(quarn_document input folder)
  get_filename_component(name ${input} NAME)
  file(SIZE ${input} size)
  if(size GREATER 4096)
    quarn_gzip(${input} ${folder}/${name}.gz)
  else()
    file(COPY ${input} DESTINATION ${folder})
  endif()
endfunction()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/man ${STAGE}/quarn/docs ${STAGE}/quarn/examples
     ${STAGE}/quarn-dev)

quarn_gzip(${MAN_PAGE} ${STAGE}/man/quarn-host.1.gz)

# copyright: the notice line "Copyright (c) YEARS, HOLDER" of LICENSE gives
# the Copyright field; the text after "All rights reserved." the licence.
file(STRINGS ${SOURCE}/LICENSE license_lines)
set(notice "")
set(text "")
set(in_text FALSE)
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) ([^,]+), (.+)$")
    set(notice "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  elseif(line STREQUAL "All rights reserved.")
    set(in_text TRUE)
  elseif(in_text)
    if(line STREQUAL "" AND text STREQUAL "")
      continue()  # the blank line after the notice
    elseif(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endif()
endforeach()
if(notice STREQUAL "" OR text STREQUAL "")
  message(FATAL_ERROR "LICENSE: no 'Copyright (c) YEARS, HOLDER' line "
                      "followed by 'All rights reserved.' and the licence")
endif()
file(READ ${SOURCE}/packaging/copyright.head head)
set(copyright "${head}\nFiles: *\nCopyright: ${notice}\nLicense: BSD-3-Clause\n${text}")
file(WRITE ${STAGE}/quarn/copyright "${copyright}")
file(WRITE ${STAGE}/quarn-dev/copyright "${copyright}")

quarn_gzip(${SOURCE}/packaging/changelog ${STAGE}/quarn/changelog.gz)
file(COPY ${STAGE}/quarn/changelog.gz DESTINATION ${STAGE}/quarn-dev)

quarn_document(${SOURCE}/README.md ${STAGE}/quarn)
file(GLOB manuals ${SOURCE}/docs/*.md)
foreach(manual IN LISTS manuals)
  quarn_document(${manual} ${STAGE}/quarn/docs)
endforeach()
file(COPY ${SOURCE}/examples/quarn-host.cnf DESTINATION ${STAGE}/quarn/examples)

file(TOUCH ${STAGE}/stamp)
