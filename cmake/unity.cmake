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
# back into its group.
set(VN_UNITY_ALONE
  src/base/utf8_test.cpp
  src/config/check.cpp
  src/config/check_kinds_test.cpp
  src/config/check_params.cpp
  src/config/check_target.cpp
  src/config/check_target_test.cpp
  src/config/check_validate.cpp
  src/config/check_validate_test.cpp
  src/config/http_check.cpp
  src/config/http_check_test.cpp
  src/config/oncall_test.cpp
  src/config/recurrence_rule.cpp
  src/config/recurrence_test.cpp
  src/config/synthetic_secrets_test.cpp
  src/control/account_deletion_test.cpp
  src/control/oauth_tokens_test.cpp
  src/control/pairings_test.cpp
  src/control/project_grants_test.cpp
  src/control/recovery_test.cpp
  src/control/sessions_test.cpp
  src/control/signup_test.cpp
  src/control/versions_test.cpp
  src/dialect/engines_test.cpp
  src/dialect/postgres_dialect_test.cpp
  src/dialect/postgres_scope_test.cpp
  src/http/json_error_test.cpp
  src/http/outbound.cpp
  src/http/server_test.cpp
  src/http/suspend_test.cpp
  src/server/member_projects.cpp
  src/server/secret_handlers_test.cpp
  src/server/store_replies_test.cpp
  src/server/web_session_test.cpp
  src/store/agent_records_test.cpp
  src/store/alert_activity_test.cpp
  src/store/alert_open_test.cpp
  src/store/alert_reporters_test.cpp
  src/store/alert_transitions_test.cpp
  src/store/alerts_test.cpp
  src/store/backfill_test.cpp
  src/store/check_usage_test.cpp
  src/store/deliveries_test.cpp
  src/store/heartbeat_runs_test.cpp
  src/store/ingest_group_test.cpp
  src/store/ingest_test.cpp
  src/store/integrations_test.cpp
  src/store/issue_trackers.cpp
  src/store/maintenance_passes_test.cpp
  src/store/mute_gate_test.cpp
  src/store/mute_release_test.cpp
  src/store/object_cap_test.cpp
  src/store/oncall_refs_test.cpp
  src/store/oncall_strip.cpp
  src/store/oncall_strip_test.cpp
  src/store/page_incidents_test.cpp
  src/store/pointer_stamps_test.cpp
  src/store/projects_test.cpp
  src/store/pull_test.cpp
  src/store/quota_test.cpp
  src/store/reports_test.cpp
  src/store/retention.cpp
  src/store/retention_test.cpp
  src/store/rule_writes_test.cpp
  src/store/rules_test.cpp
  src/store/sealing_test.cpp
  src/store/secret_block_rewrite_test.cpp
  src/store/secret_findings_ingest_test.cpp
  src/store/secret_findings_test.cpp
  src/store/sla_test.cpp
  src/store/source_activity_test.cpp
  src/store/source_credentials_test.cpp
  src/store/source_health_test.cpp
  src/store/sources_test.cpp
  src/store/status_maintenance_test.cpp
  src/store/status_reports_test.cpp
  src/store/uptime_test.cpp
  src/valid/record.cpp
  src/webhook/client_session_test.cpp
  src/webhook/sender.cpp
  tests/e2e/account_test.cpp
  tests/e2e/api_key_test.cpp
  tests/e2e/lifecycle_test.cpp
  tests/e2e/pull_test.cpp
  tests/e2e/rule_test.cpp
  tests/e2e/storage_test.cpp
  tests/e2e/team_test.cpp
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
