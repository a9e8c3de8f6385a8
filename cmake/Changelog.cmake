# The project's dates come from the newest entry of debian/changelog, as Debian's own
# package builds take theirs: the package's time stamps (Packaging.cmake) and the date of
# the man pages (Programs.cmake).

# changelog_date(FILE EPOCH_VAR DATE_VAR): the date of FILE's first trailer line,
# " -- NAME <MAIL>  Day, D Mon YYYY HH:MM:SS +HHMM", as seconds since 1970 and as the
# YYYY-MM-DD written there.
function(changelog_date file epoch_var date_var)
  file(STRINGS ${file} trailers REGEX "^ -- ")
  list(GET trailers 0 trailer)
  set(date_pattern "[A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  string(APPEND date_pattern "([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])")
  if(NOT trailer MATCHES ">  ${date_pattern}$")
    message(FATAL_ERROR "${file}: no date in the trailer line '${trailer}'")
  endif()
  set(values "")
  foreach(index RANGE 1 9)
    list(APPEND values "${CMAKE_MATCH_${index}}")
  endforeach()
  foreach(field IN ITEMS day month_name year hour minute second sign offset_hours offset_minutes)
    list(POP_FRONT values value)
    # Without leading zeros, which math() might not take as decimal.
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${field} "${value}")
  endforeach()
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${month_name} month)
  if(month LESS 0)
    message(FATAL_ERROR "${file}: no month '${month_name}' in '${trailer}'")
  endif()
  math(EXPR month_number "${month} + 1")
  string(REGEX REPLACE "^([0-9])$" "0\\1" month_number "${month_number}")
  string(REGEX REPLACE "^([0-9])$" "0\\1" day_number "${day}")
  set(${date_var} "${year}-${month_number}-${day_number}" PARENT_SCOPE)
  # Days since 1970-01-01 in the Gregorian calendar, counting years from March so that the
  # leap day ends them: month 0 is March, 11 is February.
  if(month LESS 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 10")
  else()
    math(EXPR month "${month} - 2")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR days "${era} * 146097 + ${year_of_era} * 365 + ${year_of_era} / 4 \
                  - ${year_of_era} / 100 + ${day_of_year} - 719468")
  math(EXPR offset "${offset_hours} * 3600 + ${offset_minutes} * 60")
  if(sign STREQUAL "+")
    math(EXPR offset "-${offset}")
  endif()
  math(EXPR epoch "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second} + ${offset}")
  set(${epoch_var} ${epoch} PARENT_SCOPE)
endfunction()

set(changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
changelog_date(${changelog} changelog_epoch changelog_day)
