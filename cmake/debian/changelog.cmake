# Turns CHANGELOG.md into a Debian changelog, the form a native package's changelog.gz must
# have. Run as a script at build time:
#   cmake -DINPUT=CHANGELOG.md -DOUTPUT=<file> -DPACKAGE=<name> -DVERSION=<version>
#         -DMAINTAINER="<name> <address>" -P changelog.cmake
# Each "## <version> - <YYYY-MM-DD>" heading starts an entry; "- " starts a point and lines
# indented by two spaces continue it. Text before the first heading is left out. The newest
# entry must carry VERSION, so the project's version and the changelog cannot drift apart.
cmake_minimum_required(VERSION 3.22)

foreach(name INPUT OUTPUT PACKAGE VERSION MAINTAINER)
    if(NOT DEFINED ${name})
        message(FATAL_ERROR "changelog.cmake: -D${name}=... is required")
    endif()
endforeach()

# The date of a heading in the form Debian wants: "Wed, 16 Dec 2026 00:00:00 +0000".
# Days since 1970-01-01 by the civil-calendar formula (years counted from March).
function(debian_date year month day out)
    math(EXPR y "${year}")
    math(EXPR m "${month}")
    math(EXPR d "${day}")
    if(m LESS_EQUAL 2)
        math(EXPR y "${y} - 1")
        math(EXPR shifted "${m} + 9")
    else()
        math(EXPR shifted "${m} - 3")
    endif()
    math(EXPR era "${y} / 400")
    math(EXPR yoe "${y} - ${era} * 400")
    math(EXPR doy "(153 * ${shifted} + 2) / 5 + ${d} - 1")
    math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
    math(EXPR days "${era} * 146097 + ${doe} - 719468")
    # 1970-01-01 was a Thursday.
    math(EXPR weekday "(${days} + 4) % 7")
    set(weekdays Sun Mon Tue Wed Thu Fri Sat)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(GET weekdays ${weekday} weekday_name)
    math(EXPR month_index "${month} - 1")
    list(GET months ${month_index} month_name)
    set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" text)
# Lists split at ";", so keep any in the text out of their way.
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(result "")
set(trailer "")
set(first_version "")
foreach(line IN LISTS lines)
    string(REPLACE "<semicolon>" ";" line "${line}")
    string(REPLACE "`" "" line "${line}")
    if(line MATCHES "^## ([^ ]+) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
        set(version "${CMAKE_MATCH_1}")
        debian_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
        if(first_version STREQUAL "")
            set(first_version "${version}")
        else()
            string(APPEND result "${trailer}\n")
        endif()
        string(APPEND result "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
        set(trailer "\n -- ${MAINTAINER}  ${date}\n")
    elseif(first_version STREQUAL "" OR line STREQUAL "")
        continue()
    elseif(line MATCHES "^- (.*)$")
        string(APPEND result "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  +(.*)$")
        string(APPEND result "    ${CMAKE_MATCH_1}\n")
    else()
        message(FATAL_ERROR "${INPUT}: not a heading, a point or its continuation: ${line}")
    endif()
endforeach()

if(NOT first_version STREQUAL VERSION)
    message(FATAL_ERROR
        "${INPUT}: the newest entry is '${first_version}', the project's version is '${VERSION}'")
endif()
file(WRITE "${OUTPUT}" "${result}${trailer}")
