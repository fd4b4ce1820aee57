# Writes the licence notices of everything linked into some programs, from their link maps and
# the copyright files of the installed packages the linked archives and objects belong to.
# Nothing of those texts is kept in the repository: they are read here, at build time.
#
#   cmake -DMAPS="a.map;b.map" -DOUTPUT=notices.txt -DTITLE="..." -DLICENSE_FILE=LICENSE
#         -DBUILD_DIR=<where relative map paths start> [-DSOURCE_PACKAGES="<path prefix>=<package>;..."]
#         -P notices.cmake
#
# Archives and objects of this project (below BUILD_DIR) are covered by LICENSE_FILE. Anything
# else must belong to an installed package, or to a path prefix that SOURCE_PACKAGES maps to the
# package whose source it was built from; otherwise the notices are incomplete and this fails.
cmake_minimum_required(VERSION 3.25)

foreach(required MAPS OUTPUT TITLE LICENSE_FILE BUILD_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "notices: ${required} is not set")
  endif()
endforeach()
find_program(DPKG_QUERY dpkg-query REQUIRED)
get_filename_component(build_dir "${BUILD_DIR}" ABSOLUTE)

# Every archive a member was taken from, and every object given on the command line.
set(inputs)
foreach(map IN LISTS MAPS)
  file(STRINGS "${map}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ \t(][^(]*\\.a)\\([^)]*\\)")
      list(APPEND inputs "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^LOAD (.*\\.o(bj)?)$")
      list(APPEND inputs "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES inputs)

set(packages)
foreach(input IN LISTS inputs)
  get_filename_component(path "${input}" ABSOLUTE BASE_DIR "${build_dir}")
  string(FIND "${path}" "${build_dir}/" in_build)
  if(in_build EQUAL 0)
    continue()
  endif()
  get_filename_component(name "${path}" NAME)
  set(package "")
  foreach(mapping IN LISTS SOURCE_PACKAGES)
    string(REPLACE "=" ";" mapping "${mapping}")
    list(GET mapping 0 prefix)
    list(GET mapping 1 mapped)
    string(FIND "${path}" "${prefix}" at)
    if(at EQUAL 0)
      set(package "${mapped}")
    endif()
  endforeach()
  if(package STREQUAL "")
    # The linker may name a file through a link that the package does not list.
    get_filename_component(real "${path}" REALPATH)
    foreach(candidate IN ITEMS "${path}" "${real}")
      execute_process(COMMAND ${DPKG_QUERY} -S "${candidate}" OUTPUT_VARIABLE owner
                      ERROR_QUIET RESULT_VARIABLE failed)
      if(NOT failed AND owner MATCHES "^([^:, ]+)")
        set(package "${CMAKE_MATCH_1}")
        break()
      endif()
    endforeach()
  endif()
  if(package STREQUAL "")
    message(FATAL_ERROR "notices: ${path} belongs to no installed package; its licence is unknown")
  endif()
  list(APPEND packages "${package}")
  list(APPEND files_of_${package} "${name}")
endforeach()
list(REMOVE_DUPLICATES packages)
list(SORT packages)

file(READ "${LICENSE_FILE}" project_licence)
set(text "${TITLE}\n\nThe code of onefile itself is under the MIT licence below. Every other part linked in comes\nfrom a Debian package; each section names the package, its version, the files taken from it,\nand the package's copyright file as installed when this was built.\n")
string(APPEND text "\n==== onefile ====\n\n${project_licence}")

# Packages of one source share one copyright file: one section for all of them.
set(sections)
foreach(package IN LISTS packages)
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "notices: ${copyright} is missing")
  endif()
  file(SHA256 "${copyright}" digest)
  execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Version} "${package}" OUTPUT_VARIABLE version)
  list(REMOVE_DUPLICATES files_of_${package})
  list(SORT files_of_${package})
  list(APPEND section_${digest} "${package} ${version}")
  list(APPEND files_${digest} ${files_of_${package}})
  set(copyright_${digest} "${copyright}")
  list(APPEND sections "${digest}")
endforeach()
list(REMOVE_DUPLICATES sections)
foreach(digest IN LISTS sections)
  list(JOIN section_${digest} ", " names)
  list(REMOVE_DUPLICATES files_${digest})
  list(SORT files_${digest})
  list(JOIN files_${digest} " " files)
  file(READ "${copyright_${digest}}" copyright)
  string(APPEND text "\n==== ${names} ====\nLinked in: ${files}\n\n${copyright}")
endforeach()

file(WRITE "${OUTPUT}.partial" "${text}")
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
