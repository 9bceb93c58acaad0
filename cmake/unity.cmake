# A unity build compiles each target's sources in groups of eight, each
# group one translation unit. A file's group follows from its place in its
# target's list, so a file compiled on its own leaves the other groups as
# they were (and their objects cached).
#
# The group files are written here rather than by CMake's own unity build,
# which includes each source by its absolute path: a group's text then
# differs between two checkouts of the same commit and the compiler cache
# never hits across them. Here a group includes its sources by their path
# relative to the group file, so its text is the same in every checkout.
set(VN_UNITY_GROUP_SIZE 8)

# Sources compiled on their own: each defines a file-local name (a constant,
# a helper, a fixture) that another file of its target defines as well,
# which a shared group would see twice. Renaming the name brings the file
# back into its group. A test file whose constants and fixtures share names
# with its neighbours' (kTenant, kNow) keeps them in a namespace named after
# the file instead of an unnamed one, which a group would merge.
set(VN_UNITY_ALONE
  src/base/utf8_test.cpp
  src/http/json_error_test.cpp
  src/config/check.cpp
  src/config/check_params.cpp
  src/config/check_target.cpp
  src/config/check_validate.cpp
  src/config/http_check.cpp
  src/config/recurrence_rule.cpp
  src/http/outbound.cpp
  src/server/member_projects.cpp
  src/store/issue_trackers.cpp
  src/store/oncall_strip.cpp
  src/store/retention.cpp
  src/valid/record.cpp
  src/webhook/sender.cpp
)
list(TRANSFORM VN_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)

function(vn_unity_groups dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(kept "")
    set(groups "")
    set(index 0)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        list(APPEND kept "${source}")
        continue()
      endif()
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      get_source_file_property(generated ${path} DIRECTORY ${dir} GENERATED)
      if(NOT path MATCHES "\\.cpp$" OR generated OR NOT path MATCHES "^${CMAKE_SOURCE_DIR}/"
         OR path MATCHES "^${CMAKE_BINARY_DIR}/")
        list(APPEND kept ${path})
        continue()
      endif()
      math(EXPR group "${index} / ${VN_UNITY_GROUP_SIZE}")
      math(EXPR index "${index} + 1")
      if(path IN_LIST VN_UNITY_ALONE)
        list(APPEND kept ${path})
        continue()
      endif()
      file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR}/unity ${path})
      string(APPEND group_${group} "#include \"${relative}\"\n")
      list(APPEND members_${group} ${path})
      if(NOT group IN_LIST groups)
        list(APPEND groups ${group})
      endif()
    endforeach()
    foreach(group IN LISTS groups)
      list(LENGTH members_${group} count)
      if(count EQUAL 1)
        list(APPEND kept ${members_${group}})
      else()
        set(file ${CMAKE_BINARY_DIR}/unity/${target}_${group}.cpp)
        file(CONFIGURE OUTPUT ${file} CONTENT "${group_${group}}" @ONLY)
        list(APPEND kept ${file})
      endif()
      unset(group_${group})
      unset(members_${group})
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vn_unity_groups(${subdir})
  endforeach()
endfunction()

vn_unity_groups(${CMAKE_SOURCE_DIR})
